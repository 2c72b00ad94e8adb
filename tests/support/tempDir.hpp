// A temporary directory for one test, removed with everything in it when the guard goes.
#pragma once

#include <string>

namespace trevlin::testing {

class TempDir {
public:
    /// Creates a fresh directory under the system's temporary directory; aborts the test program
    /// when that is impossible.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// Returns the directory's absolute path.
    [[nodiscard]] const std::string& Path() const { return path; }
    /// Returns Path() + "/" + name.
    [[nodiscard]] std::string File(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

/// Returns the whole content of a file, or an empty text when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);

/// Writes content to a file, replacing it.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace trevlin::testing
