// The GC trigger's check and its figure.
#include "watcher/triggers/triggerGC.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

namespace {

// Collectors are numbered from 0 without gaps; no runtime has more than a handful.
constexpr int maxCollectors = 16;

}  // namespace

// Walks the collectors from 0 up to the first missing counter, adds up their ticks and divides
// once by the frequency. With a frequency of 1000000000 and times of 1500000000 and 500000000
// ticks the result is 2.0 seconds.
util::Result<double> CollectorSeconds(const jvm::PerfData& data) {
    const auto frequency = jvm::RequiredCounter(data, "sun.os.hrt.frequency");
    if (!frequency) {
        return tl::unexpected(frequency.error());
    }
    // Checked here because the frequency is the divisor of the return below.
    if (*frequency == 0) {
        return util::Fail("counter sun.os.hrt.frequency is 0");
    }
    std::int64_t ticks = 0;
    int collectors = 0;
    for (int i = 0; i < maxCollectors; ++i) {
        const std::string name = fmt::format("sun.gc.collector.{}.time", i);
        // A missing counter only ends the count, while one that is present but refused by
        // RequiredCounter fails the whole reading, so a partial sum is not returned.
        if (!data.Counter(name)) {
            break;
        }
        const auto time = jvm::RequiredCounter(data, name);
        if (!time) {
            return tl::unexpected(time.error());
        }
        // Summed as ticks, as jstat sums them, before the one division.
        if (*time > INT64_MAX - ticks) {
            // The test subtracts from the maximum instead of adding first, since signed overflow
            // would already be undefined behaviour.
            return util::Fail(fmt::format("counter {} overflows the sum of the collectors", name));
        }
        ticks += *time;
        ++collectors;
    }
    // Without this, a file that names no collector would read as a steady 0 seconds, a figure that
    // could fire gc<N.
    if (collectors == 0) {
        return util::Fail("no counter sun.gc.collector.0.time");
    }
    return static_cast<double>(ticks) / static_cast<double>(*frequency);
}

double PausePercent(double secondsBefore, double secondsAfter, double wallSeconds) {
    // A wall time of 0 would divide by zero, and a total that did not grow must not give a
    // negative share.
    if (wallSeconds <= 0 || secondsAfter <= secondsBefore) {
        return 0;
    }
    // From 2.0 s to 3.5 s within 10 s of wall time this is 100 * 1.5 / 10 = 15.
    return 100.0 * (secondsAfter - secondsBefore) / wallSeconds;
}

GCTrigger::GCTrigger(std::int64_t percentage, Comparison op,
                     const processlocator::VarnProcess& varnProcess,
                     platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                     const platform::FileView& files, platform::Clock& monotonicClock)
    : Percentage(percentage),
      Operator(op),
      Pid(varnProcess.Pid),
      counters(
          jvm::CounterRecipe<double>{
              .TriggerName = "GCTrigger",
              .UserKind = "GC",
              .What = "the collector time",
              .FromFile = CollectorSeconds,
              .JStatOptions = {"-gcutil"},
              .FromTables =
                  [](const std::vector<jvm::JStatTable>& tables) {
                      // One option gives one table, hence index 0. GCT is in seconds already, so
                      // the frequency plays no part here.
                      return jvm::RequiredColumn(tables.at(0), "-gcutil", "GCT");
                  },
          },
          varnProcess, processFacts, commandRunner, files),
      clock(monotonicClock) {}

bool GCTrigger::IsTriggered() {
    // Cleared first, so a path that returns early leaves LastReading empty instead of showing an
    // old figure.
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for gc trigger", Symbol(Operator));
        return false;
    }
    const auto reading = counters.Read(context != nullptr ? context->Stop : nullptr);
    if (!reading) {
        // The next good reading starts over: a share across a gap would hide where it lies.
        previous.reset();
        return false;
    }
    // The clock is read after the counters at each check alike, so the wall time runs from the end
    // of one reading to the end of the next.
    const baseline now{reading->Value, clock.Monotonic(), reading->Source};
    // jstat prints the seconds rounded to milliseconds: a difference across the two sources
    // would be rounding, not collector time.
    if (!previous || previous->source != now.source) {
        previous = now;
        log::Debug("GCTrigger PID {} : collector time {:f} s, baseline of the next check", Pid,
                   now.gcSeconds);
        return false;
    }
    // The figure is a running total, so a drop yields no share; the lower value becomes the
    // baseline and the next check measures from there.
    if (now.gcSeconds < previous->gcSeconds) {
        log::Error("GCTrigger PID {} : the collector time went back from {:f} s to {:f} s", Pid,
                   previous->gcSeconds, now.gcSeconds);
        previous = now;
        return false;
    }
    const double wall = std::chrono::duration<double>(now.wall - previous->wall).count();
    const double gcSeconds = now.gcSeconds - previous->gcSeconds;
    const double percent = PausePercent(previous->gcSeconds, now.gcSeconds, wall);
    // Replaced only now, as wall, gcSeconds and percent all need the old baseline.
    previous = now;
    last = Reading{PercentText(percent), LimitText(Operator, Percentage, "%"), {}};
    log::Debug("GCTrigger PID {} : gc {:f}% ({:f} s of {:f} s) limit {} {}%", Pid, percent,
               gcSeconds, wall, Symbol(Operator), Percentage);
    return Holds(Operator, percent, static_cast<double>(Percentage));
}

util::Result<void> GCTrigger::Prepare(const WatchContext& watchContext) {
    // Only the address is kept, so watchContext must stay alive for as long as IsTriggered is
    // called.
    context = &watchContext;
    return {};
}

std::string GCTrigger::ToArg() const { return fmt::format("gc{}{}", Symbol(Operator), Percentage); }

std::string GCTrigger::ToString() const {
    return fmt::format("When GC time for PID {} is {} {}%", Pid, Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
