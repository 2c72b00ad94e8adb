// Fuzz target for the check that a download is an executable for this machine. Any bytes must be
// judged without reading outside them; what passes must have an ELF header and its program
// headers within the bytes read, and must still pass with bytes appended, since a longer file can
// only hold more of what the headers point at.
//
// Input: the downloaded file.
//
// fuzz-sources: selfupdater/executable.cpp util/result.cpp
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "selfupdater/executable.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;
using trevlin::selfupdater::internal::checkExecutable;
using trevlin::selfupdater::internal::executableHeadBytes;

namespace {

bool passes(std::string_view file) {
    // The head is a copy of its own, so that a read past it is a read past an allocation.
    const std::string head(file.substr(0, executableHeadBytes));
    return checkExecutable(head, file.size()).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    if (!passes(file)) {
        return 0;
    }
    Check(size >= 64 && file.starts_with("\177ELF"), "a passing file has an ELF header");
    std::uint64_t programOffset = 0;
    std::uint16_t programCount = 0;
    std::memcpy(&programOffset, data + 32, sizeof programOffset);
    std::memcpy(&programCount, data + 56, sizeof programCount);
    Check(
        programCount > 0 && programOffset <= std::min(size, executableHeadBytes) &&
            programCount * std::uint64_t{56} <= std::min(size, executableHeadBytes) - programOffset,
        "a passing file has its program headers in the head");
    Check(passes(std::string(file) + std::string(4096, '\0')),
          "a passing file still passes with bytes appended");
    return 0;
}
