// A temporary directory for one test, removed with everything in it when the guard goes away.
#pragma once

#include <filesystem>
#include <string>

namespace trevlin::test {

/// Creates a fresh private directory under $TMPDIR (or /tmp). Move-only; the destructor removes
/// the directory recursively and never throws. Creation failure aborts the test program.
class TempDir {
public:
    TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& Path() const { return path; }
    /// Returns Path() / name as text.
    [[nodiscard]] std::string operator/(const std::string& name) const { return (path / name).string(); }

    /// Writes content to Path() / name, creating parent directories; returns the file's path.
    std::string WriteFile(const std::string& name, const std::string& content) const;

private:
    void remove() noexcept;

    std::filesystem::path path;
};

/// Returns the whole content of a file, or an empty text when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);

}  // namespace trevlin::test
