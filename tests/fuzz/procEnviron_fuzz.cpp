// Fuzz target for /proc/<pid>/environ, which the runtime's owner controls, and the PATH walk made
// from it to find the program a runtime was started by. The PATH found is the value of the first
// "PATH=" entry, and the walk tries a path for each of its directories, each ending in the
// program's name (an empty directory standing for the name itself).
//
// Input: a program name up to the first NUL, then the file's content.
//
// fuzz-sources: platform/linux/procParse.cpp platform/linux/childPlan.cpp util/text.cpp
// util/result.cpp
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/childPlan.hpp"
#include "platform/linux/procParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\0');
    const std::string program(input.substr(0, cut));
    const std::string_view environ =
        cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

    const auto path = trevlin::platform::SearchPathIn(environ);
    // The first entry that starts with PATH=, found again the plain way.
    std::optional<std::string> want;
    for (std::string_view rest = environ;;) {
        const auto end = rest.find('\0');
        if (rest.substr(0, end).starts_with("PATH=")) {
            want = std::string(rest.substr(5, end == std::string_view::npos ? end : end - 5));
            break;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    Check(path == want, "another PATH than the first PATH= entry");
    if (path) {
        Check(path->find('\0') == std::string::npos, "a NUL inside the value");
    }

    const auto candidates = trevlin::platform::CandidatePaths(program, path);
    if (program.find('/') != std::string::npos) {
        Check(candidates.size() == 1 && candidates.front() == program,
              "a path with a slash is not taken as it is");
        return 0;
    }
    for (const std::string& candidate : candidates) {
        Check(candidate == program || candidate.ends_with("/" + program),
              "a candidate that does not end in the program's name");
    }
    if (path) {
        std::size_t pieces = 1;
        for (const char c : *path) {
            pieces += c == ':' ? 1 : 0;
        }
        Check(candidates.size() == pieces || (path->empty() && candidates.size() <= 1),
              "not one candidate per directory");
    }
    return 0;
}
