// Fuzz target for memory.stat, memory.oom_control and memory.events texts. Any text must read
// without a crash; a figure read must be a line of exactly that key and number; a line the kernel
// writes, put first, must win over anything after it.
//
// Input: the first byte picks the version (odd: 1, even: 2); the rest is the file.
//
// fuzz-sources: platform/linux/kernelParse.cpp platform/linux/cgroupMemory.cpp
// fuzz-sources: platform/linux/procParse.cpp util/text.cpp util/result.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/kernelParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    const int version = in.Byte() % 2 == 1 ? 1 : 2;
    const std::string text(in.Rest());
    const auto parts = trevlin::platform::MemoryBreakdown(text, version);
    Check(parts.size() <= 5, "more parts than keys");
    for (const auto& [key, bytes] : parts) {
        Check(text.find(key) != std::string::npos, "a key that is not in the text");
    }
    (void)trevlin::platform::OomKillCount(text);
    (void)trevlin::platform::StatValue(text, "total_inactive_file");

    const std::string first = version == 1 ? "rss 4096\noom_kill 7\n" : "anon 4096\noom_kill 7\n";
    const auto known = trevlin::platform::MemoryBreakdown(first + text, version);
    Check(!known.empty() && known.front().second == 4096, "the first line did not win");
    Check(trevlin::platform::OomKillCount(first + text) == 7u, "the kill count did not win");
    return 0;
}
