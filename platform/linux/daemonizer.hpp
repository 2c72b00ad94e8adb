// The Linux daemonizer: a double fork into a new session, then exec of /proc/self/exe.
#pragma once

#include <signal.h>

#include <string_view>

#include "platform/daemonizer.hpp"

namespace trevlin::platform {

/// Launch forks an intermediate process that starts a new session and forks the copy, so the copy
/// is no session leader and can never gain a controlling terminal. The copy gets /dev/null as
/// standard input, the log file as standard output and standard error, default dispositions and
/// no other descriptor of this process. Its signal mask holds exactly DaemonStopSignals, set
/// before its pid file is written, so that no stop signal can end it before it can remove that
/// file; RemovePidFileAtExit unblocks them. The intermediate process is reaped before Launch
/// returns; the copy is reparented to init and never reaped here.
class LinuxDaemonizer final : public Daemonizer {
public:
    [[nodiscard]] util::Result<int> Launch(const DaemonSettings& settings) override;
    /// Reads the marker afresh at each call.
    [[nodiscard]] bool IsDetachedCopy() const override;
};

/// The environment variable that marks a copy Launch started; it holds "1" there.
constexpr std::string_view DetachedCopyVariable = "TREVLIN_DAEMON";

/// The environment variable through which Launch tells the copy the absolute path of its pid file.
constexpr std::string_view PidFileVariable = "TREVLIN_DAEMON_PID_FILE";

/// The signals that end a watch (hangup, interrupt, quit, terminated, the user-defined signals
/// and the others whose default ends the process), which a copy starts with blocked.
[[nodiscard]] sigset_t DaemonStopSignals();

/// Run once by the entry, before anything else that could take long. In a copy that Launch
/// started (IsDetachedCopy, and PidFileVariable set to an absolute path), arranges that the pid
/// file is removed when the process exits through exit or a return from main, and when one of
/// DaemonStopSignals ends it (that signal then takes its usual effect), provided the file is still
/// a regular file of this user that holds this process's pid; then unblocks those signals, so one
/// that arrived since the launch takes effect now. Always takes PidFileVariable out of the
/// environment, so that the commands this process starts do not inherit it.
void RemovePidFileAtExit();

}  // namespace trevlin::platform
