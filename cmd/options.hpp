// The process-wide option values. The command line sets them once while it is parsed; afterwards
// they are read, and only the check period is lowered by time triggers before a watch is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevlin::cmd {

/// Every option of every command. An option defined on several commands is one value here.
struct OptionValues {
    // Global options, accepted by every command.
    bool Debug = false;   ///< --debug, -d
    bool Script = false;  ///< --script (hidden): no automatic update offer
    std::string Prof;     ///< --prof (hidden): accepted, no effect

    // watch and interactive.
    std::int64_t CheckPeriod = 30;  ///< --checkperiod, -c, seconds
    std::string WorkDir = ".";      ///< --workdir, -w

    // watch only.
    bool Daemon = false;                ///< --daemon
    bool Test = false;                  ///< --test
    std::int64_t Occurrences = 1;       ///< --occurrences, -o; below 1 means no limit
    std::int32_t Pid = 0;               ///< --pid, -p
    std::vector<std::string> Triggers;  ///< --trigger, -t: the fields of every value, in order
    std::string Action;                 ///< --action, -a
    std::int64_t Timeout = 0;           ///< --timeout, seconds; 0 means no limit
    std::int64_t HoldChecks = 1;        ///< --for, consecutive checks a condition must hold
    std::int64_t Cooldown = 0;          ///< --cooldown, seconds after an action; 0 means none
    std::int64_t MinFreeMiB = 0;        ///< --min-free, MiB; 0 means no check
};

/// The option values of this process. Tests may reset it with `Options = {}`.
inline OptionValues Options;

/// The version of the running tool; set by Execute before the command line is parsed.
inline std::string CurrentVersion;

}  // namespace trevlin::cmd
