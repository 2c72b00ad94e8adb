// Fuzz target for /proc/<pid>/status texts. Any text must parse without a crash; a field found
// must come from a line of that name; a line the kernel would write, added after the text, must be
// the one read.
//
// Input: the text; its hash picks the values of the added lines.
//
// fuzz-sources: platform/linux/procParse.cpp util/text.cpp util/result.cpp
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/procParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

namespace {

std::uint64_t hash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

bool hasLine(std::string_view text, std::string_view name) {
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        if ((at == 0 || text[at - 1] == '\n') && text.substr(at + name.size(), 1) == ":") {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using trevlin::platform::ParseStatus;

    const auto status = ParseStatus(text);
    Check(!status.RealUid || hasLine(text, "Uid"), "Uid without a Uid line");
    Check(!status.Threads || hasLine(text, "Threads"), "Threads without a Threads line");
    Check(!status.ResidentKiB || hasLine(text, "VmRSS"), "VmRSS without a VmRSS line");
    Check(!status.VirtualKiB || hasLine(text, "VmSize"), "VmSize without a VmSize line");

    // The text may end in the middle of a line; the kernel's lines start on a fresh one.
    const std::uint64_t h = hash(text);
    const auto uid = static_cast<std::uint32_t>(h);
    const auto threads = static_cast<std::int64_t>(h >> 40);
    const std::uint64_t kib = h >> 20;
    const std::string appended =
        fmt::format("{}\nUid:\t{}\t{}\t{}\t{}\nThreads:\t{}\nVmSize:\t{:8} kB\nVmRSS:\t{:8} kB\n",
                    text, uid, uid, uid, uid, threads, kib + 1, kib);
    const auto last = ParseStatus(appended);
    Check(last.RealUid == uid, "the last Uid line did not count");
    Check(last.Threads == threads, "the last Threads line did not count");
    Check(last.ResidentKiB == kib && last.VirtualKiB == kib + 1, "the last Vm lines did not count");

    return 0;
}
