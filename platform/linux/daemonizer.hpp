// The Linux daemonizer: a double fork into a new session, then exec of /proc/self/exe.
#pragma once

#include "platform/daemonizer.hpp"

namespace trevlin::platform {

/// Launch forks an intermediate process that starts a new session and forks the copy, so the copy
/// is no session leader and can never gain a controlling terminal. The copy gets /dev/null as
/// standard input, the log file as standard output and standard error, an empty signal mask,
/// default dispositions and no other descriptor of this process. The intermediate process is
/// reaped before Launch returns; the copy is reparented to init and never reaped here.
class LinuxDaemonizer final : public Daemonizer {
public:
    [[nodiscard]] util::Result<void> Launch(const DaemonSettings& settings) override;
};

}  // namespace trevlin::platform
