// The options of each command as plain values. A command's set-up binds the options it registers
// to one of these structs, the command line fills it while it is parsed, and the command's run
// function receives it; nothing here is process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevlin::cmd {

/// The options every command accepts, before or after its name.
struct GlobalOptions {
    bool Debug = false;   ///< --debug, -d
    bool Script = false;  ///< --script (hidden): no automatic update offer
    std::string Prof{};   ///< --prof (hidden): accepted, no effect
};

/// The options of `watch`.
struct WatchOptions {
    std::int64_t CheckPeriod = 30;        ///< --checkperiod, -c, seconds, before time triggers
    std::string WorkDir = ".";            ///< --workdir, -w
    bool Daemon = false;                  ///< --daemon
    bool Test = false;                    ///< --test
    std::int64_t Occurrences = 1;         ///< --occurrences, -o; below 1 means no limit
    std::int32_t Pid = 0;                 ///< --pid, -p
    std::vector<std::string> Triggers{};  ///< --trigger, -t: the fields of every value, in order
    std::string Action{};                 ///< --action, -a
    std::int64_t Timeout = 0;             ///< --timeout, seconds; 0 means no limit
    std::int64_t HoldChecks = 1;          ///< --for, consecutive checks a condition must hold
    std::int64_t Cooldown = 0;            ///< --cooldown, seconds after an action; 0 means none
    std::int64_t MinFreeMiB = 0;          ///< --min-free, MiB; 0 means no check
    std::int64_t History = 0;             ///< --history, checks shown in each report; 0: none
    std::int64_t Keep = 0;                ///< --keep, reports kept; 0 keeps all
};

/// The options of `interactive`; the rest of its watch comes from its questions.
struct InteractiveOptions {
    std::int64_t CheckPeriod = 30;  ///< --checkperiod, -c, seconds, before time triggers
    std::string WorkDir = ".";      ///< --workdir, -w
};

}  // namespace trevlin::cmd
