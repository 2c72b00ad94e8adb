// Fuzz target for /proc/<pid>/cmdline. The words, split at NUL the way the kernel stores them,
// must come back joined by single spaces, every other byte as it was.
//
// Input: the raw file content.
//
// fuzz-sources: platform/linux/procParse.cpp util/text.cpp util/result.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/procParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string text = trevlin::platform::ParseCmdline(raw);

    const bool terminated = !raw.empty() && raw.back() == '\0';
    Check(text.size() == raw.size() - (terminated ? 1 : 0), "length changed");
    for (std::size_t i = 0; i < text.size(); ++i) {
        Check(text[i] == (raw[i] == '\0' ? ' ' : raw[i]), "a byte changed");
    }
    // With the terminator or without it, the same words.
    if (!terminated) {
        Check(trevlin::platform::ParseCmdline(std::string(raw) + '\0') == text,
              "the terminator changed the words");
    }
    return 0;
}
