// A watching process for bench/bench_watch_idle.sh: runs the real watch loop (real timer and
// signals, a one-second period) with one thread-count trigger that never fires, until a signal
// ends it, then prints how many checks it made and the CPU time the watch itself used (start-up
// excluded, microsecond resolution). The script measures the whole process from outside.
//
//   watch_idle_bench <pid to watch> <work directory>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/daemon.hpp"
#include "platform/clock.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/linux/daemonizer.hpp"
#include "platform/linux/events.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "watcher/action.hpp"
#include "watcher/triggers/triggerThreads.hpp"
#include "watcher/watcher.hpp"

namespace {

using namespace trevlin;

long cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

/// Counts the checks that reach the trigger it wraps.
class CountingTrigger final : public watcher::triggers::Trigger {
public:
    explicit CountingTrigger(std::unique_ptr<watcher::triggers::Trigger> wrapped)
        : inner(std::move(wrapped)) {}
    bool IsTriggered() override {
        ++Checks;
        return inner->IsTriggered();
    }
    std::string ToArg() const override { return inner->ToArg(); }
    std::string ToString() const override { return inner->ToString(); }

    long Checks = 0;

private:
    std::unique_ptr<watcher::triggers::Trigger> inner;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: watch_idle_bench <pid to watch> <work directory>\n", stderr);
        return 2;
    }
    platform::LinuxCommandRunner runner;
    platform::LinuxFiles files;
    platform::LinuxEventSource events;
    platform::LinuxDaemonizer daemonizer;
    platform::SystemClock clock;
    platform::LinuxProcessFacts facts;

    processlocator::VarnProcess process;
    process.Pid = std::atoi(argv[1]);
    watcher::WatchSpec spec{.Request = {.CheckPeriod = 1, .Occurrences = 0, .WorkDir = argv[2]},
                            .Action = watcher::Action(runner, files)};
    spec.Action.Script = "true";
    spec.Action.WorkDir = argv[2];
    spec.Action.VarnProcess = &process;
    auto counting =
        std::make_unique<CountingTrigger>(std::make_unique<watcher::triggers::ThreadsTrigger>(
            process.Pid, 100000, watcher::triggers::Comparison::Above, facts));
    CountingTrigger& counter = *counting;
    spec.Triggers.push_back(std::move(counting));
    cmd::DaemonHandOver handOver(daemonizer, clock);
    watcher::VarnProcessWatcher watch(std::move(spec), process, events, handOver, clock, facts);

    const long before = cpuMicroseconds();
    watch.Start();
    std::printf("checks %ld\nloop_cpu_us %ld\n", counter.Checks, cpuMicroseconds() - before);
    return 0;
}
