// The cost of the per-thread reading that a check with --threads (and the threadcpu trigger) adds,
// against a sample runtime of about 200 threads, beside `ps -L -o tid,pcpu -p <pid>`, which an
// operator runs for the same figures, and beside the bare reads of the task files, measured in the
// same run. bench/bench_threads.sh starts the runtime and passes it in:
//
//   TREVLIN_BENCH_PID   the runtime
//
// After the Google Benchmark table it prints one row per comparison: the check, its baseline,
// both times and the ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/linux/processFacts.hpp"
#include "watcher/triggers/threadUsage.hpp"
#include "watcher/triggers/triggerThreadcpu.hpp"

namespace {

using namespace trevlin;

const std::int32_t pid = [] {
    const char* value = std::getenv("TREVLIN_BENCH_PID");
    return value == nullptr ? 0 : std::atoi(value);
}();

platform::LinuxProcessFacts& facts() {
    static platform::LinuxProcessFacts instance;
    return instance;
}

// What a check with --threads 10 does beyond the triggers: read every thread, compare with the
// previous reading and make the report's section.
void BM_ThreadsCheck(benchmark::State& state) {
    platform::SystemClock clock;
    watcher::triggers::ThreadSampler sampler(facts(), clock);
    (void)sampler.Sample(pid);
    for (auto _ : state) {
        auto sampled = sampler.Sample(pid);
        if (!sampled || !*sampled) {
            state.SkipWithError("the threads could not be read");
            return;
        }
        benchmark::DoNotOptimize(watcher::triggers::BusiestThreadsSection(**sampled, 10));
    }
}

void BM_ThreadcpuCheck(benchmark::State& state) {
    platform::SystemClock clock;
    watcher::triggers::ThreadcpuTrigger trigger(pid, 1000, watcher::triggers::Comparison::Above,
                                                facts(), clock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.IsTriggered());
    }
}

// Lists the task directory and reads each thread's stat and schedstat once, with nothing parsed:
// the least any reader of these figures pays.
void BM_TaskFilesBareRead(benchmark::State& state) {
    const std::string task = fmt::format("/proc/{}/task", pid);
    char buf[4096];
    for (auto _ : state) {
        DIR* dir = ::opendir(task.c_str());
        if (dir == nullptr) {
            state.SkipWithError("the task directory could not be opened");
            return;
        }
        const int dirFd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            for (const char* file : {"stat", "schedstat"}) {
                const std::string name = fmt::format("{}/{}", entry->d_name, file);
                const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
                    ::close(fd);
                }
            }
        }
        ::closedir(dir);
    }
}

void BM_PsThreads(benchmark::State& state) {
    platform::LinuxCommandRunner runner;
    const std::string target = std::to_string(pid);
    for (auto _ : state) {
        const auto outcome = runner.Run(
            {"ps", {"ps", "-L", "-o", "tid,pcpu", "-p", target}, platform::Capture::Combined});
        benchmark::DoNotOptimize(outcome.Output.data());
    }
}

BENCHMARK(BM_ThreadsCheck);
BENCHMARK(BM_ThreadcpuCheck);
BENCHMARK(BM_TaskFilesBareRead);
BENCHMARK(BM_PsThreads)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps each benchmark's real time per iteration, in nanoseconds, for the ratio rows.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                nanos[run.run_name.function_name] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> nanos;
};

}  // namespace

int main(int argc, char** argv) {
    if (pid <= 0) {
        std::fprintf(stderr,
                     "threads_bench: set TREVLIN_BENCH_PID (bench/bench_threads.sh does)\n");
        return 2;
    }
    const auto threads = facts().ThreadTimes(pid);
    std::printf("runtime %d: %zu threads\n", pid, threads ? threads->size() : 0);
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Row {
        const char* what;
        const char* name;
        const char* baselineWhat;
        const char* baseline;
    };
    const Row rows[] = {
        {"check with --threads 10", "BM_ThreadsCheck", "ps -L -o tid,pcpu -p", "BM_PsThreads"},
        {"threadcpu check", "BM_ThreadcpuCheck", "ps -L -o tid,pcpu -p", "BM_PsThreads"},
        {"check with --threads 10", "BM_ThreadsCheck", "bare read of every stat and schedstat",
         "BM_TaskFilesBareRead"},
    };
    std::printf(
        "\n| check | time | baseline | baseline time | check/baseline | baseline/check |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        const auto check = reporter.nanos.find(row.name);
        const auto base = reporter.nanos.find(row.baseline);
        if (check == reporter.nanos.end() || base == reporter.nanos.end()) {
            std::printf("| %s | - | %s | - | - | - |\n", row.what, row.baselineWhat);
            continue;
        }
        std::printf("| %s | %.1f us | %s | %.1f us | %.3f | %.1f |\n", row.what,
                    check->second / 1e3, row.baselineWhat, base->second / 1e3,
                    check->second / base->second, base->second / check->second);
    }
    return 0;
}
