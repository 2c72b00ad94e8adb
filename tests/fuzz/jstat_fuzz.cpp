// Fuzz target for jstat output. Any output must give a table or a reason without a crash; a table
// holds only names from the header line. A table printed the way jstat prints it (right-aligned
// columns, one decimal or more, CRLF or LF) must read back with every value at single precision.
//
// Input: the first byte picks the mode. Odd: the rest is the tool's output as it is. Even: the
// rest gives the column names (up to a zero byte, cut at blanks), the line end and, eight
// bytes each, their values.
//
// fuzz-sources: watcher/triggers/triggerHeap.cpp watcher/triggers/jvm/perfData.cpp
// fuzz-sources: watcher/triggers/jvm/jstat.cpp
// fuzz-sources: watcher/triggers/sameUser.cpp util/log.cpp util/utf8.cpp util/text.cpp
// fuzz-sources: util/result.cpp watcher/triggers/comparison.cpp
// fuzz-sources: watcher/triggers/jvm/perfDataSource.cpp
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/log.hpp"
#include "watcher/triggers/jvm/jstat.hpp"

using trevlin::fuzz::Check;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const bool quiet = [] {
    trevlin::util::log::SetSink([](std::string_view) {});
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    using trevlin::watcher::triggers::jvm::ParseJStat;

    if (in.Byte() % 2 == 1) {
        const std::string_view output = in.Rest();
        const auto table = ParseJStat("-gc", output);
        if (table) {
            const std::string_view header = output.substr(0, output.find('\n'));
            for (const auto& [name, value] : *table) {
                Check(!name.empty(), "an empty column name");
                Check(header.find(name) != std::string_view::npos, "a name not in the header");
            }
        } else {
            Check(table.error().Message.rfind("can't parse jstat -gc\n", 0) == 0,
                  "a failure with another reason");
        }
        return 0;
    }

    // Names: the next bytes up to a zero byte, cut at blanks; one value per name.
    const std::string_view namesText = in.Rest().substr(0, in.Rest().find('\0'));
    static_cast<void>(in.Text(namesText.size() + 1));
    std::vector<std::string> names;
    std::string current;
    for (const char c : namesText) {
        if (isBlank(c)) {
            if (!current.empty()) {
                names.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        names.push_back(current);
    }
    const bool crlf = in.Byte() % 2 == 1;
    std::map<std::string, double> want;
    std::string header;
    std::string values;
    for (const auto& name : names) {
        const auto bits = static_cast<std::uint32_t>(in.Number());
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) {
            value = static_cast<float>(bits % 100000) / 10.0F;
        }
        // The shortest text that reads back as the same float, as a figure jstat might show.
        const std::string text = fmt::format("{}", value);
        const std::size_t width = std::max(name.size(), text.size()) + 1;
        header += fmt::format("{:>{}}", name, width);
        values += fmt::format("{:>{}}", text, width);
        want[name] = static_cast<double>(value);
    }
    const std::string eol = crlf ? "\r\n" : "\n";
    const auto table = ParseJStat("-gccapacity", header + eol + values + eol);
    Check(table.has_value(), "a well-formed table failed");
    Check(*table == want, "a well-formed table read back other values");
    return 0;
}
