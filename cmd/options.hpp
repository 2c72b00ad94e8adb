// The options of each command as plain values. A command's set-up binds the options it registers
// to one of these structs, the command line fills it while it is parsed, and the command's run
// function receives it; nothing here is process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "watcher/watchRequest.hpp"

namespace trevlin::cmd {

/// The options every command accepts, before or after its name.
struct GlobalOptions {
    bool Debug = false;   ///< --debug, -d
    bool Script = false;  ///< --script (hidden): no automatic update offer
    std::string Prof{};   ///< --prof (hidden): accepted, no effect
};

/// The options of `watch`: most are bound straight to the request of the watch; the trigger
/// expressions are parsed into it when the command runs (RequestOf), and --debug is global.
struct WatchOptions {
    /// --pid/-p (Select), --action/-a, --checkperiod/-c, --occurrences/-o, --workdir/-w,
    /// --timeout, --for, --cooldown, --min-free, --history, --keep, --follow, --daemon.
    watcher::WatchRequest Request{};
    std::string PidFile{};  ///< --pid-file: the runtime's pid is read from it (RequestOf: Select)
    std::string Match{};    ///< --match: a text of the runtime's command line (RequestOf: Select)
    std::string Unit{};     ///< --unit: the systemd service the runtime runs in (RequestOf: Select)
    std::vector<std::string> Triggers{};  ///< --trigger, -t: the fields of every value, in order
    bool Test = false;                    ///< --test
    std::string MaxReport = "256M";       ///< --max-report, as written (RequestOf: Request)
    std::string ActionUser{};             ///< --action-user: "root", or empty (RequestOf: Request)
};

/// The options of `interactive`; the rest of its watch comes from its questions.
struct InteractiveOptions {
    std::int64_t CheckPeriod = 30;  ///< --checkperiod, -c, seconds, before time triggers
    std::string WorkDir = ".";      ///< --workdir, -w
};

}  // namespace trevlin::cmd
