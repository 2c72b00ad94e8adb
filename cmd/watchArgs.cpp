// The watch command's options written back from a request, for a copy of the program to read.
#include "cmd/watchArgs.hpp"

#include <string>
#include <vector>

#include "util/byteSize.hpp"

namespace trevlin::cmd {

namespace {

// Each kind gives its option and its value as two separate list elements, so a path or match text
// with spaces needs no quoting. Only the Pid kind reads Pid; the other three read Text.
std::vector<std::string> selectorWords(const processlocator::Selector& selector) {
    switch (selector.Kind) {
        case processlocator::SelectorKind::Pid:
            return {"--pid", std::to_string(selector.Pid)};
        case processlocator::SelectorKind::PidFile:
            return {"--pid-file", selector.Text};
        case processlocator::SelectorKind::Match:
            return {"--match", selector.Text};
        case processlocator::SelectorKind::Unit:
            return {"--unit", selector.Text};
    }
    // Reached only when Kind is none of the four cases; SelectorArgs then returns the user words
    // at most.
    return {};
}

}  // namespace

std::vector<std::string> SelectorArgs(const processlocator::Selector& selector) {
    std::vector<std::string> args = selectorWords(selector);
    if (!selector.User.empty()) {
        args.insert(args.end(), {"--user", selector.User});
    }
    return args;
}

// A setting left out here comes back as whatever the option parser starts with, so each default
// tested below must stay equal to the parser's own.
std::vector<std::string> RequestArgs(const watcher::WatchRequest& request) {
    std::vector<std::string> args = {
        "--occurrences",
        std::to_string(request.Occurrences),
        "--checkperiod",
        std::to_string(request.CheckPeriod),
    };
    // The settings left at their defaults are left out, so the list stays as short as it can.
    const auto setting = [&args](const char* name, std::int64_t value, bool given) {
        if (given) {
            args.insert(args.end(), {name, std::to_string(value)});
        }
    };
    setting("--timeout", request.Timeout, request.Timeout != 0);
    // The caller decides what counts as given because defaults differ: HoldChecks 1 adds nothing,
    // while 3 adds "--for" and "3".
    setting("--for", request.HoldChecks, request.HoldChecks != 1);
    setting("--cooldown", request.Cooldown, request.Cooldown != 0);
    setting("--min-free", request.MinFreeMiB, request.MinFreeMiB != 0);
    if (request.MaxReport != watcher::DefaultMaxReport) {
        args.insert(args.end(), {"--max-report", util::FormatByteSize(request.MaxReport)});
    }
    // The option takes a user name but the request holds only a flag, so root is the one value
    // written.
    if (request.ActionAsRoot) {
        args.insert(args.end(), {"--action-user", "root"});
    }
    setting("--history", request.History, request.History != 0);
    setting("--keep", request.Keep, request.Keep != 0);
    setting("--heartbeat", request.Heartbeat, request.Heartbeat != 0);
    if (!request.Metrics.empty()) {
        args.insert(args.end(), {"--metrics", request.Metrics});
    }
    setting("--threads", request.Threads, request.Threads != 0);
    setting("--repeat", request.Repeat, request.Repeat != 1);
    setting("--gap", request.Gap, request.Gap != 5);
    // Written even when WorkDir is empty; the empty element then still fills the option's value
    // place.
    args.insert(args.end(), {"--workdir", request.WorkDir});
    const auto selector = SelectorArgs(request.Select);
    args.insert(args.end(), selector.begin(), selector.end());
    args.insert(args.end(), {"--action", request.Action});
    // The endpoint, region and path style are written only beside a destination; without one they
    // are dropped, even when set.
    if (const watcher::UploadRequest& upload = request.Upload; !upload.Destination.empty()) {
        args.insert(args.end(), {"--upload", upload.Destination});
        if (!upload.Endpoint.empty()) {
            args.insert(args.end(), {"--upload-endpoint", upload.Endpoint});
        }
        if (!upload.Region.empty()) {
            args.insert(args.end(), {"--upload-region", upload.Region});
        }
        if (upload.PathStyle) {
            args.emplace_back("--upload-path-style");
        }
    }
    if (request.Follow) {
        args.emplace_back("--follow");
    }
    if (request.PostMortem) {
        args.emplace_back("--post-mortem");
    }
    if (request.Debug) {
        args.emplace_back("-d");
    }
    if (request.Daemon) {
        args.emplace_back("--daemon");
    }
    // Each trigger gets a "-t" of its own, in request order.
    for (const watcher::TriggerSpec& trigger : request.Triggers) {
        args.emplace_back("-t");
        // The receiving option reads a comma-separated record, so the quotes keep a trigger text
        // that contains commas in one piece, and a double quote inside it is doubled.
        std::string quoted = "\"";
        // For example, the trigger text a,"b" becomes "a,""b""" here: the comma stays inside the
        // outer quotes, and each inner quote is written twice so that it does not end the field.
        for (const char c : watcher::TriggerArg(trigger)) {
            quoted += c;
            if (c == '"') {
                quoted += '"';
            }
        }
        args.push_back(quoted + "\"");
    }
    return args;
}

}  // namespace trevlin::cmd
