// The safepoint trigger's check and its figure.
#include "watcher/triggers/triggerSafepoint.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// Works out what share of the time between two checks the runtime spent at safepoints, and
// compares it with a percentage. SafepointSeconds turns the runtime's running tick total into
// seconds, and IsTriggered pairs that with a monotonic clock reading and subtracts the pair kept
// from the check before. The first check therefore only sets a baseline, as does the first one
// after a failed read. The counter file is the sole source here, since the recipe has no jstat
// options or table reader.
util::Result<double> SafepointSeconds(const jvm::PerfData& data) {
    const auto frequency = jvm::RequiredCounter(data, "sun.os.hrt.frequency");
    if (!frequency) {
        return tl::unexpected(frequency.error());
    }
    if (*frequency == 0) {
        return util::Fail("counter sun.os.hrt.frequency is 0");
    }
    const auto ticks = jvm::RequiredCounter(data, "sun.rt.safepointTime");
    if (!ticks) {
        return tl::unexpected(ticks.error());
    }
    return static_cast<double>(*ticks) / static_cast<double>(*frequency);
}

SafepointTrigger::SafepointTrigger(std::int64_t percentage, Comparison op,
                                   const processlocator::VarnProcess& varnProcess,
                                   platform::ProcessFacts& processFacts,
                                   platform::CommandRunner& commandRunner,
                                   const platform::FileView& files, platform::Clock& monotonicClock)
    : Percentage(percentage),
      Operator(op),
      Pid(varnProcess.Pid),
      counters(
          jvm::CounterRecipe<double>{
              .TriggerName = "SafepointTrigger",
              .UserKind = "Safepoint",
              .What = "the time at safepoints",
              .Missing = "safepoint figures",
              .FromFile = SafepointSeconds,
              .JStatOptions = {},
              .FromTables = nullptr,
          },
          varnProcess, processFacts, commandRunner, files),
      clock(monotonicClock) {}

bool SafepointTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for safepoint trigger", Symbol(Operator));
        return false;
    }
    const auto reading = counters.Read();
    if (!reading) {
        // The next good reading starts over: a share across a gap would hide where it lies.
        previous.reset();
        return false;
    }
    // The clock is read right after the counter so that both describe nearly the same moment. A
    // monotonic clock keeps changes to the system's date out of the interval.
    const baseline now{reading->Value, clock.Monotonic()};
    if (!previous) {
        previous = now;
        log::Debug(
            "SafepointTrigger PID {} : time at safepoints {:f} s, baseline of the next check", Pid,
            now.seconds);
        return false;
    }
    // A running total that drops would give a negative share, which would satisfy any "<"
    // threshold, so the lower value becomes the new baseline and this check does not fire.
    if (now.seconds < previous->seconds) {
        log::Error(
            "SafepointTrigger PID {} : the time at safepoints went back from {:f} s to {:f} s", Pid,
            previous->seconds, now.seconds);
        previous = now;
        return false;
    }
    const double wall = std::chrono::duration<double>(now.wall - previous->wall).count();
    const double stopped = now.seconds - previous->seconds;
    // Going from 12.0 s to 12.5 s at safepoints over 10 s of wall time gives 5%. When no time has
    // passed the share is taken as 0 to avoid dividing by zero.
    const double percent = wall > 0 ? 100.0 * stopped / wall : 0;
    // The baseline moves only after both differences are taken, and it moves at each good check,
    // so the share covers the latest interval and not the runtime's whole life.
    previous = now;
    last = Reading{PercentText(percent), LimitText(Operator, Percentage, "%"), {}};
    log::Debug("SafepointTrigger PID {} : safepoint {:f}% ({:f} s of {:f} s) limit {} {}%", Pid,
               percent, stopped, wall, Symbol(Operator), Percentage);
    return Holds(Operator, percent, static_cast<double>(Percentage));
}

std::string SafepointTrigger::ToArg() const {
    return fmt::format("safepoint{}{}", Symbol(Operator), Percentage);
}

std::string SafepointTrigger::ToString() const {
    return fmt::format("When safepoint time for PID {} is {} {}%", Pid, Symbol(Operator),
                       Percentage);
}

}  // namespace trevlin::watcher::triggers
