// An executable file as the platform knows it: its identity, and the file opened once so that it
// is started as it was checked.
#pragma once

#include <compare>
#include <cstdint>

namespace trevlin::platform {

/// The identity of an executable file: different words (a path, a symbolic link, a bare name
/// found on the search path) that lead to the same file share it.
struct ProgramFile {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;

    auto operator<=>(const ProgramFile&) const = default;
};

/// An executable file opened once, to be started as it is: no name is looked up again between
/// checking the file and starting it, so it cannot be swapped in between.
class OpenedProgram {
public:
    virtual ~OpenedProgram() = default;
    /// Returns which file it is.
    [[nodiscard]] virtual ProgramFile File() const = 0;
    /// Returns the platform's handle of the open file, for the runner; valid while the object
    /// lives.
    [[nodiscard]] virtual int Handle() const = 0;
};

}  // namespace trevlin::platform
