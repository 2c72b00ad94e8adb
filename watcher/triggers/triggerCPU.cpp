// The CPU trigger's check.
#include "watcher/triggers/triggerCPU.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

CPUTrigger::CPUTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                       platform::ProcessFacts& processFacts, platform::Clock& monotonicClock)
    : Percentage(percentage), Operator(op), Pid(pid), facts(processFacts), clock(monotonicClock) {
    // Comparing two readings taken microseconds apart gives 0 or an absurd figure, since CPU time
    // advances in scheduler ticks; the baseline is taken here so the first check spans a period.
    if (auto first = read()) {
        // When the reading fails, process stays empty, and that is how IsTriggered knows it has to
        // take the baseline itself.
        process = *first;
    }
}

util::Result<CPUTrigger::reading> CPUTrigger::read() {
    auto cpu = facts.CpuTime(Pid);
    if (!cpu) {
        return tl::unexpected(cpu.error());
    }
    return reading{*cpu, clock.Monotonic()};
}

bool CPUTrigger::IsTriggered() {
    // Cleared before anything can fail, so each early return below leaves LastReading empty.
    last.reset();
    bool baselineOnly = false;
    if (!process) {
        auto first = read();
        if (!first) {
            log::Error("can't read cpu usage percent: {}", first.error());
            return false;
        }
        process = *first;
        baselineOnly = true;
    }
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for cpu trigger", Symbol(Operator));
        return false;
    }
    // The baseline was taken a moment ago in this same call, so there is no interval to measure
    // yet.
    if (baselineOnly) {
        return false;
    }

    auto now = read();
    if (!now) {
        log::Error("can't read cpu usage percent: {}", now.error());
        return false;
    }
    const auto wall = std::chrono::duration<double>(now->wall - process->wall).count();
    const auto cpu = std::chrono::duration<double>(now->cpu - process->cpu).count();
    // CPU time of 3 s over a wall time of 2 s gives 150, one and a half processors. The test on
    // wall avoids a division by zero when the clock has not advanced.
    const double percent = wall > 0 ? 100.0 * cpu / wall : 0.0;
    // The baseline moves only after a successful reading. After a failed one the next check
    // measures from the older baseline, so its figure is the average over both periods.
    process = *now;

    log::Debug("CPUTrigger % PID {} : cpu {:f} limit {} {}%", Pid, percent, Symbol(Operator),
               Percentage);
    last = Reading{PercentText(percent), LimitText(Operator, Percentage, "%"), {}};
    // Compares the computed percent, not the text stored in last.
    return Holds(Operator, percent, static_cast<double>(Percentage));
}

std::string CPUTrigger::ToArg() const {
    return fmt::format("cpu{}{}", Symbol(Operator), Percentage);
}

std::string CPUTrigger::ToString() const {
    return fmt::format("When CPU usage for PID {} is {} {}%", Pid, Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
