// Handing a watch to a detached copy of the running program.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

class Directory;

/// How the detached copy is started.
struct DaemonSettings {
    /// Receives the copy's pid in decimal; created new, with PidFilePermissions.
    std::string PidFileName;
    unsigned PidFilePermissions = 0644;
    /// Receives the copy's standard output and standard error; created new, with
    /// LogFilePermissions.
    std::string LogFileName;
    unsigned LogFilePermissions = 0640;
    /// When set, the pid and log files are created in this open directory, under the last
    /// component of their names, whatever their paths now lead to; it must outlive Launch.
    const Directory* In = nullptr;
    /// The copy's file-creation mask.
    unsigned Umask = 027;
    /// The copy's whole argument list, argument zero first.
    std::vector<std::string> Args;
};

/// Re-launches the running executable itself (never a name looked up on PATH), detached from the
/// launcher's session and terminal, in the launcher's working directory, with the launcher's
/// environment plus a marker that tells the copy what it is (TREVLIN_DAEMON=1) and the pid file's
/// absolute path, so that the copy can remove its pid file when it ends.
class Daemonizer {
public:
    virtual ~Daemonizer() = default;
    /// Returns the copy's pid. Blocks only until the copy has started (or failed to). Fails with
    /// the reason when the files cannot be created (a name that exists already, whatever it is, is
    /// a failure, and nothing is written to it) or the program cannot start.
    [[nodiscard]] virtual util::Result<int> Launch(const DaemonSettings& settings) = 0;
    /// Returns whether this process is such a detached copy: its environment holds the marker
    /// exactly as Launch sets it.
    [[nodiscard]] virtual bool IsDetachedCopy() const = 0;
};

}  // namespace trevlin::platform
