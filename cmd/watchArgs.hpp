// The inverse of the watch command's options: a request written back as the options that ask for
// it, which is how a daemon copy receives its watch. A new option of the watch command is added
// here too.
#pragma once

#include <string>
#include <vector>

#include "processlocator/selector.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::cmd {

/// Returns the arguments that choose the process of selector: "--pid" and the pid, "--pid-file"
/// and the path, "--match" and the text, or "--unit" and the name, then "--user" and the user
/// when one is set.
[[nodiscard]] std::vector<std::string> SelectorArgs(const processlocator::Selector& selector);

/// Returns the options of the watch command that ask for request, in the order a re-launched copy
/// has always received them: --occurrences, --checkperiod, the settings not at their defaults
/// (--timeout, --for, --cooldown, --min-free, --max-report, --action-user, --history, --keep,
/// --heartbeat, --metrics, --threads, --repeat, --gap), --workdir, the selector, --action, the
/// upload options when Upload has a destination, --follow when Follow, --post-mortem when
/// PostMortem, -d when Debug, --daemon when Daemon, then "-t" and each trigger in double quotes, as
/// one comma-separated record (a double quote inside doubled), so that commas in a trigger
/// survive. Parsing these options gives back request (the triggers' Written aside).
[[nodiscard]] std::vector<std::string> RequestArgs(const watcher::WatchRequest& request);

}  // namespace trevlin::cmd
