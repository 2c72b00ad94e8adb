// The temporary-directory guard.
#include "tests/support/tempDir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace trevlin::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trevlin-test-XXXXXX").string();
    // mkdtemp overwrites the six trailing X characters in place, so it needs the writable buffer
    // of pattern, and path can only be set afterwards, when pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through ignored, so no exception leaves the
    // destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
    const std::string file = File(name);
    std::error_code ignored;
    // A name such as "a/b.txt" needs its directory made first: opening an output stream creates
    // the file but not its parents.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    // The qualifier is needed because the member WriteFile hides the free function of the same
    // name here.
    test::WriteFile(file, content);
    return file;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Copied buffer by buffer: the tests read whole executables, which byte by byte takes seconds
    // under the sanitizers.
    std::ostringstream text;
    // A file that is empty or did not open supplies no characters; that only sets the failure bit
    // of text, and the result is an empty string.
    text << in.rdbuf();
    return std::move(text).str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace trevlin::test
