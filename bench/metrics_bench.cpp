// The cost of one check of the cpu, thread, connections, heap, gc, metaspace, mem and fds triggers
// against a running sample runtime, beside the bare reads of the files they need and the shell
// commands (or the one jstat run) an operator would use instead. bench/bench_metrics.sh starts the
// runtimes and passes them in:
//
//   TREVLIN_BENCH_PID        a runtime with a few dozen threads
//   TREVLIN_BENCH_CONNS_PID  a runtime holding many loopback connections
//   TREVLIN_BENCH_JDK        the JDK home whose jstat the heap check's baseline runs
//
// After the Google Benchmark table it prints one row per comparison: the check, its baseline,
// both times and the ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/procConnections.hpp"
#include "platform/linux/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "watcher/triggers/triggerCPU.hpp"
#include "watcher/triggers/triggerConnections.hpp"
#include "watcher/triggers/triggerFds.hpp"
#include "watcher/triggers/triggerGC.hpp"
#include "watcher/triggers/triggerHeap.hpp"
#include "watcher/triggers/triggerMem.hpp"
#include "watcher/triggers/triggerMetaspace.hpp"
#include "watcher/triggers/triggerThreads.hpp"

namespace {

using namespace trevlin;

// Returns 0 when the variable is unset, and atoi also gives 0 for text that does not start with a
// number, so both cases end in the same "pid <= 0" test in main.
std::int32_t envPid(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? 0 : std::atoi(value);
}

// Both pids are read from the environment before main runs and never change afterwards, so main
// can refuse to start and every benchmark sees the same process.
const std::int32_t pid = envPid("TREVLIN_BENCH_PID");
const std::int32_t connsPid = envPid("TREVLIN_BENCH_CONNS_PID");

// One shared instance, built on first use and kept until the program exits, so a trigger holding a
// reference to it cannot outlive it.
platform::LinuxProcessFacts& facts() {
    static platform::LinuxProcessFacts instance;
    return instance;
}

const platform::LinuxFiles files;

// Fills a process record by hand instead of running a discovery. The owner is the user running the
// benchmark, so the sample runtimes must be started by that same user for the record to be true.
// An unknown user or an unset JDK variable leaves the field empty.
processlocator::VarnProcess record(std::int32_t of) {
    processlocator::VarnProcess p;
    p.Pid = of;
    p.Owner = facts().CurrentUser().value_or("");
    const char* jdk = std::getenv("TREVLIN_BENCH_JDK");
    p.JavaSdkHome = jdk == nullptr ? "" : jdk;
    return p;
}

// Opens, reads and closes one small kernel file: the least any reader of it pays.
void readProcFile(const std::string& path, benchmark::State& state) {
    // The buffer lives on the stack and is filled by a single read of at most 8192 bytes, so no
    // allocation and no parsing enter the measured time.
    char buf[8192];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A run marked with an error is left out of the reporter's figures, so its rows in the
        // final table show dashes instead of a misleading time.
        state.SkipWithError("cannot open the /proc file");
        return;
    }
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
}

// Goes through a shell because the ss baseline is a pipeline. The measured time therefore includes
// starting the shell as well as the commands, which is what an operator's command costs.
void runShell(platform::CommandRunner& runner, const std::string& line) {
    const auto outcome = runner.Run({"/bin/sh", {"sh", "-c", line}, platform::Capture::Combined});
    benchmark::DoNotOptimize(outcome.Output.data());
}

void BM_CpuCheck(benchmark::State& state) {
    // The clock and the trigger are built before the loop, so only IsTriggered is timed, and
    // whatever the trigger keeps from one check to the next stays with it across iterations.
    platform::SystemClock clock;
    watcher::triggers::CPUTrigger trigger(pid, 1000, watcher::triggers::Comparison::Above, facts(),
                                          clock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

void BM_CpuBareRead(benchmark::State& state) {
    // The path is formatted once, outside the loop, so that only open, read and close are counted.
    const std::string path = fmt::format("/proc/{}/stat", pid);
    for (auto _ : state) {
        readProcFile(path, state);
    }
}

void BM_ThreadCheck(benchmark::State& state) {
    // The limit is far above the few dozen threads of the sample runtime, so the condition does
    // not hold and the loop measures the ordinary quiet check.
    watcher::triggers::ThreadsTrigger trigger(pid, 100000, watcher::triggers::Comparison::Above,
                                              facts());
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

void BM_ThreadBareRead(benchmark::State& state) {
    const std::string path = fmt::format("/proc/{}/status", pid);
    for (auto _ : state) {
        readProcFile(path, state);
    }
}

void BM_PsCpuThreads(benchmark::State& state) {
    platform::LinuxCommandRunner runner;
    // One ps call prints both the cpu share and the thread count, which is why this single
    // benchmark serves as the baseline for the cpu rows and the thread rows.
    const std::string line = fmt::format("ps -o %cpu=,nlwp= -p {}", pid);
    for (auto _ : state) {
        runShell(runner, line);
    }
}

void BM_ConnsCheck(benchmark::State& state) {
    const auto p = record(connsPid);
    // "Below 1" cannot hold for a runtime that keeps many connections open, so here too the quiet
    // check is measured.
    watcher::triggers::ConnectionsTrigger trigger(connsPid, 1, watcher::triggers::Comparison::Below,
                                                  p, facts());
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

// A reading that reads every descriptor's link, as the first check of a watch does and any check
// after the runtime's sockets changed.
void BM_ConnsFullRead(benchmark::State& state) {
    for (auto _ : state) {
        // Calls the reading directly, without a trigger object that could carry anything from one
        // iteration to the next.
        benchmark::DoNotOptimize(platform::ReadConnections("/proc", connsPid));
    }
}

// The descriptor links and the four socket tables, read and not parsed.
void BM_ConnsBareRead(benchmark::State& state) {
    const std::string base = fmt::format("/proc/{}", connsPid);
    // 65536 bytes, allocated once before the loop and reused for every table, so the allocation is
    // not timed.
    std::string table(1 << 16, '\0');
    for (auto _ : state) {
        DIR* dir = ::opendir((base + "/fd").c_str());
        if (dir == nullptr) {
            state.SkipWithError("cannot list the descriptors");
            return;
        }
        // Only the cost of reading a link matters. A target longer than 64 bytes would be cut
        // short and is not null-terminated, which does no harm because the text is never looked
        // at.
        char link[64];
        while (const dirent* entry = ::readdir(dir)) {
            // The name is resolved relative to the open directory, so no path has to be built per
            // descriptor. The "." and ".." entries are not links; the call simply fails for them
            // and the loop goes on.
            benchmark::DoNotOptimize(::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link));
        }
        ::closedir(dir);
        // The tables are taken from under the process's own /proc directory, so they are those of
        // its network namespace, which may differ from the benchmark's.
        for (const char* name : {"/net/tcp", "/net/tcp6", "/net/udp", "/net/udp6"}) {
            const int fd = ::open((base + name).c_str(), O_RDONLY | O_CLOEXEC);
            // Reads until end of file or an error; the body is empty because the reading itself is
            // the work. A table that cannot be opened, such as tcp6 on a machine without IPv6,
            // leaves fd negative and is passed over.
            while (fd >= 0 && ::read(fd, table.data(), table.size()) > 0) {
            }
            ::close(fd);
        }
    }
}

void BM_SsConns(benchmark::State& state) {
    platform::LinuxCommandRunner runner;
    // The comma after the pid is part of the pattern: without it, a search for pid=12 would also
    // count the sockets of pid=123.
    const std::string line = fmt::format("ss -tanp | grep -c 'pid={},'", connsPid);
    for (auto _ : state) {
        runShell(runner, line);
    }
}

// A check of a trigger that has found the runtime's performance-data file at its first check.
void BM_HeapCheck(benchmark::State& state) {
    const auto p = record(pid);
    platform::LinuxCommandRunner runner;
    // Built once outside the loop, so only the first iteration pays for finding the file and the
    // later ones reuse what it found.
    watcher::triggers::HeapTrigger trigger(pid, 100, watcher::triggers::Comparison::Above, p,
                                           facts(), runner, files);
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

// A trigger's first check, which also looks for the file through the runtime's root directory.
void BM_HeapFirstCheck(benchmark::State& state) {
    const auto p = record(pid);
    platform::LinuxCommandRunner runner;
    for (auto _ : state) {
        // Built inside the loop on purpose: each iteration gets a fresh trigger, so its
        // construction, first check and destruction are all timed. Moving it out would turn this
        // into BM_HeapCheck.
        watcher::triggers::HeapTrigger trigger(pid, 100, watcher::triggers::Comparison::Above, p,
                                               facts(), runner, files);
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

// Opens the performance-data file by its plain path, reads it whole and closes it.
void BM_HeapFileBareRead(benchmark::State& state) {
    // The place where HotSpot keeps this file: for user "bench" and pid 4321 the path is
    // /tmp/hsperfdata_bench/4321. It only matches when the runtime belongs to the user running the
    // benchmark.
    const std::string path =
        fmt::format("/tmp/hsperfdata_{}/{}", facts().CurrentUser().value_or(""), pid);
    std::string buf(1 << 16, '\0');
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the performance-data file");
            return;
        }
        // A single pread from offset 0 into a buffer allocated before the loop.
        benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
        ::close(fd);
    }
}

void BM_JstatOnce(benchmark::State& state) {
    const auto p = record(pid);
    platform::LinuxCommandRunner runner;
    // The tool is started by its full path with no shell in between, so the time is that of jstat
    // alone, including the start of its own virtual machine.
    const auto program = p.JavaSdkHome + "/bin/jstat";
    for (auto _ : state) {
        const auto outcome = runner.Run({program, {"jstat", "-gc", std::to_string(pid)}});
        benchmark::DoNotOptimize(outcome.Output.data());
    }
}

// A gc check after the first: the file is open and the baseline taken.
void BM_GcCheck(benchmark::State& state) {
    const auto p = record(pid);
    platform::LinuxCommandRunner runner;
    platform::SystemClock clock;
    watcher::triggers::GCTrigger trigger(100, watcher::triggers::Comparison::Above, p, facts(),
                                         runner, files, clock);
    // The untimed first check. It takes the one-off work out of the loop, so that every timed
    // iteration is a repeat check.
    benchmark::DoNotOptimize(trigger.IsTriggered());
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

void BM_MetaspaceCheck(benchmark::State& state) {
    const auto p = record(pid);
    platform::LinuxCommandRunner runner;
    watcher::triggers::MetaspaceTrigger trigger(1 << 20, watcher::triggers::Comparison::Above, p,
                                                facts(), runner, files);
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

void BM_MemCheck(benchmark::State& state) {
    watcher::triggers::MemoryTrigger trigger(pid, 100, watcher::triggers::Comparison::Above,
                                             facts());
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

// The files the mem check reads on this machine: the process's cgroup and status, the mount
// table, the machine's memory and, when a memory hierarchy is mounted, the cgroup's usage and
// stat files and the limit file of every cgroup up to the root.
std::vector<std::string> memFiles() {
    // The order of the first two entries matters: they are read back below as paths[0] and
    // paths[1] to work out the cgroup files.
    std::vector<std::string> paths = {fmt::format("/proc/{}/cgroup", pid), "/proc/self/mountinfo",
                                      "/proc/meminfo", fmt::format("/proc/{}/status", pid)};
    std::string text(1 << 16, '\0');
    // Reads a whole file in pieces of up to 65536 bytes through the shared buffer. A file that
    // cannot be opened gives an empty string.
    auto slurp = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string out;
        ssize_t n = 0;
        // The descriptor is tested before the read, and n is signed so that a failed read, which
        // returns -1, ends the loop just as end of file does.
        while (fd >= 0 && (n = ::read(fd, text.data(), text.size())) > 0) {
            out.append(text.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    };
    const auto lines = platform::ParseProcCgroup(slurp(paths[0]));
    const auto mounts = platform::ParseCgroupMounts(slurp(paths[1]));
    for (const auto& line : lines) {
        // True for a version 1 line that names the memory controller. The version 2 line has an
        // empty controller list, so it never qualifies.
        const bool v1 = std::find(line.Controllers.begin(), line.Controllers.end(), "memory") !=
                        line.Controllers.end();
        for (const auto& m : mounts) {
            const bool memory =
                std::find(m.Options.begin(), m.Options.end(), "memory") != m.Options.end();
            // Only a version 1 memory mount that shows the hierarchy from its root is used. With
            // any other root, the cgroup's path could not simply be appended to the mount point.
            // When nothing qualifies, the list stays at its four starting entries.
            if (!v1 || m.Version != 1 || !memory || m.Root != "/") {
                continue;
            }
            // The root cgroup's "/" is dropped so that dir then equals the mount point exactly,
            // with no trailing slash. The loop below relies on that equality to stop.
            std::string dir = m.MountPoint + (line.Path == "/" ? "" : line.Path);
            paths.push_back(dir + "/memory.usage_in_bytes");
            paths.push_back(dir + "/memory.stat");
            // Walks from the cgroup up to the mount point. For path /a/b it adds the limit files
            // of /a/b, /a and the mount point, three in all, which with the usage and stat files
            // and the four starting entries makes nine.
            for (;;) {
                paths.push_back(dir + "/memory.limit_in_bytes");
                // Tested after the push, so the mount point's own limit file is included before
                // the walk ends.
                if (dir == m.MountPoint) {
                    break;
                }
                // Cuts off the last path component, moving to the parent cgroup.
                dir = dir.substr(0, dir.rfind('/'));
            }
        }
    }
    return paths;
}

void BM_MemBareRead(benchmark::State& state) {
    // The list is worked out once before the loop, so the searching and parsing in memFiles are
    // not part of the baseline.
    const auto paths = memFiles();
    for (auto _ : state) {
        for (const auto& path : paths) {
            readProcFile(path, state);
        }
    }
    // The number of files depends on how deep the process's cgroup lies, so it is printed beside
    // the time to make results from different machines comparable.
    state.SetLabel(fmt::format("{} files", paths.size()));
}

void BM_FdsCheck(benchmark::State& state) {
    const auto p = record(pid);
    watcher::triggers::DescriptorsTrigger trigger(1 << 20, watcher::triggers::Comparison::Above, p,
                                                  facts());
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

void BM_FdsBareRead(benchmark::State& state) {
    const std::string path = fmt::format("/proc/{}/fd", pid);
    for (auto _ : state) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            state.SkipWithError("cannot list the descriptors");
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            // Only the names are listed and no link is read, unlike in BM_ConnsBareRead, since a
            // listing is enough to count descriptors.
            benchmark::DoNotOptimize(entry);
        }
        ::closedir(dir);
    }
}

// The function names registered here are the keys under which the reporter stores times and by
// which the rows in main look them up, so a rename must be made in both places.
BENCHMARK(BM_CpuCheck);
BENCHMARK(BM_CpuBareRead);
BENCHMARK(BM_ThreadCheck);
BENCHMARK(BM_ThreadBareRead);
// The unit changes only the console table; the ratio rows are worked out from seconds. The
// two-second minimum gives these slow benchmarks more iterations to average over.
BENCHMARK(BM_PsCpuThreads)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConnsCheck)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConnsFullRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConnsBareRead)->Unit(benchmark::kMillisecond)->MinTime(2);
// A fixed, small number of iterations, because every one of them starts several processes.
BENCHMARK(BM_SsConns)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HeapCheck);
BENCHMARK(BM_HeapFirstCheck);
BENCHMARK(BM_HeapFileBareRead);
BENCHMARK(BM_JstatOnce)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GcCheck);
BENCHMARK(BM_MetaspaceCheck);
BENCHMARK(BM_MemCheck);
BENCHMARK(BM_MemBareRead);
BENCHMARK(BM_FdsCheck);
BENCHMARK(BM_FdsBareRead);

// Keeps each benchmark's real time per iteration, in nanoseconds, for the ratio rows.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    // Called by the library as results come in. The base class is called first so that the usual
    // console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                // The accumulated time is in seconds for all iterations together: 2 s over 400
                // iterations gives 5,000,000 ns each. The key is the bare function name, without
                // suffixes such as the iteration count, and a later run of the same function
                // replaces the earlier figure.
                nanos[run.run_name.function_name] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> nanos;
};

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything is measured, since without both pids no benchmark has a process to
    // look at.
    if (pid <= 0 || connsPid <= 0) {
        std::fprintf(stderr,
                     "metrics_bench: set TREVLIN_BENCH_PID and TREVLIN_BENCH_CONNS_PID "
                     "(bench/bench_metrics.sh does)\n");
        return 2;
    }
    // Takes the library's own options, such as a filter, out of the arguments.
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // name and baseline must equal registered function names letter for letter; a mismatch shows
    // up only as a row of dashes. goal is text for the reader: nothing compares it with the
    // figures, and the exit code does not depend on it.
    struct Row {
        const char* what;
        const char* name;
        const char* baselineWhat;
        const char* baseline;
        const char* goal;
    };
    const Row rows[] = {
        {"cpu check", "BM_CpuCheck", "ps -o %cpu=,nlwp=", "BM_PsCpuThreads",
         "baseline/check >= 50"},
        {"cpu check", "BM_CpuCheck", "bare read of stat", "BM_CpuBareRead", "check/baseline <= 3"},
        {"thread check", "BM_ThreadCheck", "ps -o %cpu=,nlwp=", "BM_PsCpuThreads",
         "baseline/check >= 50"},
        {"thread check", "BM_ThreadCheck", "bare read of status", "BM_ThreadBareRead",
         "check/baseline <= 3"},
        {"conns check", "BM_ConnsCheck", "ss -tanp | grep", "BM_SsConns", "baseline/check >= 5"},
        {"conns check", "BM_ConnsCheck", "bare read of fd links and tables", "BM_ConnsBareRead",
         "(figure only)"},
        {"conns full reading", "BM_ConnsFullRead", "ss -tanp | grep", "BM_SsConns",
         "(figure only)"},
        {"heap check", "BM_HeapCheck", "one jstat -gc run", "BM_JstatOnce",
         "baseline/check >= 1000"},
        {"heap check", "BM_HeapCheck", "bare read of the hsperfdata file", "BM_HeapFileBareRead",
         "check/baseline <= 3"},
        {"first heap check", "BM_HeapFirstCheck", "bare read of the hsperfdata file",
         "BM_HeapFileBareRead", "(figure only)"},
        {"gc check", "BM_GcCheck", "one jstat -gc run", "BM_JstatOnce", "baseline/check >= 1000"},
        {"gc check", "BM_GcCheck", "bare read of the hsperfdata file", "BM_HeapFileBareRead",
         "check/baseline <= 3"},
        {"metaspace check", "BM_MetaspaceCheck", "one jstat -gc run", "BM_JstatOnce",
         "baseline/check >= 1000"},
        {"metaspace check", "BM_MetaspaceCheck", "bare read of the hsperfdata file",
         "BM_HeapFileBareRead", "check/baseline <= 3"},
        {"mem check", "BM_MemCheck", "bare read of its proc and cgroup files", "BM_MemBareRead",
         "check/baseline <= 3"},
        {"fds check", "BM_FdsCheck", "bare listing of the fd directory", "BM_FdsBareRead",
         "check/baseline <= 3"},
    };
    std::printf(
        "\n| check | time | baseline | baseline time | check/baseline | baseline/check | goal |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const auto check = reporter.nanos.find(row.name);
        const auto base = reporter.nanos.find(row.baseline);
        // Either side may have no figure, because a filter left it out or its run ended in an
        // error. The row is still printed, so the table keeps its shape.
        if (check == reporter.nanos.end() || base == reporter.nanos.end()) {
            std::printf("| %s | - | %s | - | - | - | %s |\n", row.what, row.baselineWhat, row.goal);
            continue;
        }
        // Times are stored in nanoseconds and printed in microseconds. A check of 20,000 ns
        // against a baseline of 2,000,000 ns prints 20.0 us, 2000.0 us, 0.010 and 100.0, which
        // meets a goal of "baseline/check >= 50".
        std::printf("| %s | %.1f us | %s | %.1f us | %.3f | %.1f | %s |\n", row.what,
                    check->second / 1e3, row.baselineWhat, base->second / 1e3,
                    check->second / base->second, base->second / check->second, row.goal);
    }
    return 0;
}
