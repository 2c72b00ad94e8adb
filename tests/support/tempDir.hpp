// A temporary directory for one test, removed with everything in it when the guard goes, and
// small whole-file helpers.
#pragma once

#include <string>

namespace trevlin::test {

/// Creates a fresh private directory under the system's temporary directory ($TMPDIR or /tmp);
/// aborts the test program when that is impossible. The destructor removes the directory
/// recursively and never throws.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// Returns the directory's absolute path.
    [[nodiscard]] const std::string& Path() const { return path; }
    /// Returns Path() + "/" + name.
    [[nodiscard]] std::string File(const std::string& name) const { return path + "/" + name; }
    /// Writes content to File(name), creating parent directories; returns that path.
    std::string WriteFile(const std::string& name, const std::string& content) const;

private:
    std::string path;
};

/// Returns the whole content of a file, or an empty text when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);

/// Writes content to a file, replacing it.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace trevlin::test
