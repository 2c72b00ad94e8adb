// The hand-over of a watch to a detached copy of the program.
#include "cmd/daemon.hpp"

#include <fmt/format.h>

#include "cmd/watchArgs.hpp"
#include "platform/clock.hpp"
#include "platform/daemonizer.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::cmd {

namespace log = util::log;

watcher::WatchRequest CopyRequest(const watcher::WatchSpec& spec,
                                  const processlocator::VarnProcess* process) {
    watcher::WatchRequest copy = spec.Request;
    // The copy runs the loop itself, and takes the action as it runs here: filled in, unless a
    // filled-in value would split into other words.
    copy.Daemon = false;
    // A copy that looks for its runtime itself fills the placeholders for the process it finds.
    if (copy.Select.Kind == processlocator::SelectorKind::Pid && process != nullptr) {
        copy.Action = spec.Action.ToArg();
        // The copy watches the process found here.
        copy.Select.Pid = process->Pid;
    }
    return copy;
}

std::vector<std::string> CopyArgs(const watcher::WatchRequest& request) {
    std::vector<std::string> args = {"trevlin", "watch"};
    const std::vector<std::string> options = RequestArgs(request);
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

DaemonHandOver::DaemonHandOver(platform::Daemonizer& daemonLauncher, platform::Clock& wallClock)
    : daemonizer(daemonLauncher), clock(wallClock) {}

void DaemonHandOver::ShowArgs(const watcher::WatchSpec& spec,
                              const processlocator::VarnProcess* process) {
    const std::vector<std::string> options = RequestArgs(CopyRequest(spec, process));
    log::Info("  Args: {}", util::FormatList(options));
}

void DaemonHandOver::Launch(const watcher::WatchSpec& spec,
                            const processlocator::VarnProcess* process,
                            const platform::Directory& workDir) {
    // A copy that waits for its runtime has no pid to name its files after yet.
    const std::string base =
        process == nullptr
            ? fmt::format("watcher_{}", util::FormatUTCStamp(clock.Now()))
            : fmt::format("watcher{}_{}", process->Pid, util::FormatUTCStamp(clock.Now()));
    const std::string absoluteDir = spec.Action.FileSystem().AbsoluteDir(spec.Request.WorkDir);
    platform::DaemonSettings settings;
    settings.PidFileName = spec.Request.WorkDir + "/" + base + ".pid";
    settings.PidFilePermissions = 0644;
    settings.LogFileName = spec.Request.WorkDir + "/" + base + ".log";
    settings.LogFilePermissions = 0640;
    settings.Umask = 027;
    settings.In = &workDir;
    // The copy keeps this process's working directory, so the action and its relative paths mean
    // what they mean here. The work directory is still handed on as an absolute path, so that the
    // copy does not depend on where it happens to run.
    watcher::WatchRequest copy = CopyRequest(spec, process);
    copy.WorkDir = absoluteDir;
    settings.Args = CopyArgs(copy);
    const auto launched = daemonizer.Launch(settings);
    if (!launched) {
        log::Fatal("Unable to run as Daemon {}", launched.error());
    }
    // Where to find the copy once this process has ended: its pid, and its log from anywhere.
    log::Info("Daemon started with pid {}, log file {}", *launched,
              absoluteDir + "/" + base + ".log");
}

}  // namespace trevlin::cmd
