// Fuzz target for the performance-data parser. Any bytes must give entries or a reason without a
// crash or a read outside them; every name and data view must lie inside the input. A file made
// the way the runtime makes it must read back with every counter as written.
//
// Input: the first byte picks the mode. Odd: the rest is the file as it is (the seed corpus holds
// a file captured from a real runtime). Even: the next byte picks the byte order and the file's
// padding, then each counter is a name (up to a zero byte) and eight bytes of value, for at most
// 64 counters; the bytes after them are not used.
//
// fuzz-sources: watcher/triggers/jvm/perfData.cpp watcher/triggers/triggerHeap.cpp
// fuzz-sources: watcher/triggers/jvm/jstat.cpp
// fuzz-sources: watcher/triggers/sameUser.cpp util/log.cpp util/utf8.cpp util/text.cpp
// fuzz-sources: util/result.cpp watcher/triggers/comparison.cpp
// fuzz-sources: watcher/triggers/jvm/perfDataSource.cpp
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzzCheck.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "util/log.hpp"
#include "watcher/triggers/jvm/perfData.hpp"
#include "watcher/triggers/triggerHeap.hpp"

using trevlin::fuzz::Check;

namespace {

const bool quiet = [] {
    trevlin::util::log::SetSink([](std::string_view) {});
    return true;
}();

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    using trevlin::watcher::triggers::jvm::ParsePerfData;

    if (in.Byte() % 2 == 1) {
        // The input ends where libFuzzer's buffer of exactly its size ends, so the sanitizer sees
        // any read past the file's end without a copy.
        const std::string_view file = in.Rest();
        const auto parsed = ParsePerfData(file);
        if (parsed) {
            for (const auto& entry : parsed->Entries) {
                Check(inside(entry.Name, file), "a name outside the file");
                Check(inside(entry.Data, file), "data outside the file");
                Check(entry.Name.find('\0') == std::string_view::npos, "a name with a zero byte");
            }
            static_cast<void>(trevlin::watcher::triggers::HeapColumns(*parsed));
        } else {
            Check(!parsed.error().Message.empty(), "a failure without a reason");
        }
        return 0;
    }

    const std::uint8_t shape = in.Byte();
    trevlin::test::PerfDataBuilder builder;
    builder.BigEndian = shape % 2 == 1;
    builder.FileSize = (shape / 2) * 64;
    std::map<std::string, std::int64_t> want;
    // A few dozen counters reach every layout the parser can meet (alignment, order, equal
    // names); the thousands that a large input would make only slow each input down, mostly in
    // the builder's allocations, and libFuzzer grows inputs to the largest seed (32 KiB).
    constexpr int maxCounters = 64;
    for (int n = 0; n < maxCounters && !in.Rest().empty(); ++n) {
        const std::string_view rest = in.Rest();
        const std::string name(rest.substr(0, rest.find('\0')));
        static_cast<void>(in.Text(name.size() + 1));
        const auto value = static_cast<std::int64_t>(in.Number());
        builder.Counter(name, value);
        want.emplace(name, value);  // the first of equal names is the one found
    }
    const std::string file = builder.Build();
    const auto parsed = ParsePerfData(file);
    Check(parsed.has_value(), "a well-formed file failed");
    for (const auto& [name, value] : want) {
        Check(parsed->Counter(name) == value, "a counter read back another value");
    }
    return 0;
}
