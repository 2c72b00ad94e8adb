// The heap trigger's check and its two sources (the performance-data file and jstat).
#include "watcher/triggers/triggerHeap.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/triggers/sameUser.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

namespace {

double column(const jvm::JStatTable& table, const std::string& name) {
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

double heapMaxsize(const jvm::JStatTable& table) {
    const double youngMax = column(table, "NGCMX");
    const double oldMax = column(table, "OGCMX");
    // Region-based collectors (G1) have no fixed generation sizes: each generation reports the
    // whole heap as its maximum and 0 as its minimum. Adding them would double the heap.
    if (youngMax == oldMax && column(table, "NGCMN") == 0 && column(table, "OGCMN") == 0) {
        return youngMax;
    }
    return youngMax + oldMax;
}

double heapUsed(const jvm::JStatTable& table) { return column(table, "EU") + column(table, "OU"); }

/// Why figures read from another user's file cannot be a heap: a figure below 0, a maximum heap
/// of 0, more used than the maximum. Empty when they can.
std::string heapFiguresFault(const jvm::JStatTable& table) {
    for (const char* name : {"NGCMX", "OGCMX", "EU", "OU"}) {
        if (const double figure = column(table, name); !(figure >= 0)) {
            return fmt::format("{} is {:f}, below 0", name, figure);
        }
    }
    const double max = heapMaxsize(table);
    const double used = heapUsed(table);
    if (!(max > 0)) {
        return "the maximum heap is 0";
    }
    if (used > max) {
        return fmt::format("{:f} used is above the maximum heap of {:f}", used, max);
    }
    return {};
}

// The counters that jstat prints in the heap check's columns.
constexpr std::pair<const char*, const char*> heapCounters[] = {
    {"NGCMN", "sun.gc.generation.0.minCapacity"}, {"NGCMX", "sun.gc.generation.0.maxCapacity"},
    {"OGCMN", "sun.gc.generation.1.minCapacity"}, {"OGCMX", "sun.gc.generation.1.maxCapacity"},
    {"EU", "sun.gc.generation.0.space.0.used"},   {"OU", "sun.gc.generation.1.space.0.used"},
};

}  // namespace

util::Result<jvm::JStatTable> HeapColumns(const jvm::PerfData& data) {
    jvm::JStatTable table;
    for (const auto& [name, counter] : heapCounters) {
        const auto bytes = data.Counter(counter);
        if (!bytes) {
            return util::Fail(fmt::format("no counter {}", counter));
        }
        // Through the printed figure, as jstat's reader sees it: under G1 the minima of a few
        // bytes must read as 0 and the maxima, a few bytes apart, as one figure.
        table[name] = jvm::ParseJStatFigure(jvm::JStatKiB(*bytes)).value_or(0);
    }
    return table;
}

HeapTrigger::HeapTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                         const processlocator::VarnProcess& varnProcess,
                         platform::ProcessFacts& processFacts,
                         platform::CommandRunner& commandRunner, const platform::FileView& ownTree)
    : Percentage(percentage),
      Operator(op),
      Pid(pid),
      VarnProcess(varnProcess),
      facts(processFacts),
      runner(commandRunner),
      files(ownTree),
      file(processFacts) {}

bool HeapTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for heap trigger", Symbol(Operator));
        return false;
    }
    // The superuser reads any runtime's file; anyone else, and jstat in any case, needs to be
    // the runtime's own user.
    const bool superuser = facts.Superuser();
    if (!superuser && !runsAsOwner(facts, VarnProcess.Owner, "Heap")) {
        return false;
    }
    double max = 0;
    double used = 0;
    if (const auto table = file.Take(VarnProcess.Pid, HeapColumns)) {
        if (announced != Source::File) {
            log::Debug("HeapTrigger PID {} reads the heap from {}", Pid, file.Path());
            announced = Source::File;
        }
        if (const std::string fault = heapFiguresFault(*table); !fault.empty()) {
            log::Error("HeapTrigger PID {} read no heap figures from {}: {}", Pid, file.Path(),
                       fault);
            return false;
        }
        max = heapMaxsize(*table);
        used = heapUsed(*table);
    } else if (VarnProcess.OtherMountNamespace) {
        // The jstat at the JDK home's path would be the container's own program, run here with
        // this tool's rights, or whatever this machine happens to hold at that path.
        if (announced != Source::Unavailable) {
            log::Error(
                "HeapTrigger PID {} has no heap figures: {}; jstat is not run for a runtime "
                "in another mount namespace",
                Pid, table.error());
            announced = Source::Unavailable;
        }
        return false;
    } else {
        if (announced != Source::JStat) {
            log::Debug("HeapTrigger PID {} reads the heap with jstat: {}", Pid, table.error());
            announced = Source::JStat;
        }
        if (superuser && !runsAsOwner(facts, VarnProcess.Owner, "Heap")) {
            return false;
        }
        // Both readings are taken, so a failure of either run is logged on every check.
        const auto maxRead = getHeapMaxsize();
        const auto usedRead = getHeapUsed();
        // A run that failed has said so (executeJavaBinary); a tool that is missing is the
        // JDK home's business, said by discovery.
        if (!maxRead || !usedRead) {
            return false;
        }
        max = *maxRead;
        used = *usedRead;
        if (!(max > 0) || !(used >= 0) || used > max) {
            log::Error("HeapTrigger PID {} read no heap figures from jstat: used {:f} of {:f}", Pid,
                       used, max);
            return false;
        }
    }
    const double ratio = used / max;
    const double target = static_cast<double>(Percentage) / 100.0;
    log::Debug("HeapTrigger Max {:f}. Used {:f}, Ratio {:f}, Target {} {:f}", max, used, ratio,
               Symbol(Operator), target);
    if (!std::isnan(ratio)) {
        last = Reading{PercentText(ratio * 100.0), LimitText(Operator, Percentage, "%"), {}};
    }
    return Holds(Operator, ratio, target);
}

util::Result<double> HeapTrigger::getHeapMaxsize() {
    return getJStat("-gccapacity").map([](const jvm::JStatTable& table) {
        return heapMaxsize(table);
    });
}

util::Result<double> HeapTrigger::getHeapUsed() {
    return getJStat("-gc").map([](const jvm::JStatTable& table) { return heapUsed(table); });
}

util::Result<jvm::JStatTable> HeapTrigger::getJStat(std::string_view option) {
    const auto output = jvm::executeJavaBinary(
        VarnProcess, "jstat", {std::string(option), std::to_string(VarnProcess.Pid)}, runner, files,
        context != nullptr ? context->Stop : nullptr);
    if (!output) {
        return tl::unexpected(output.error());
    }
    return jvm::ParseJStat(option, *output);
}

util::Result<void> HeapTrigger::Prepare(const WatchContext& watchContext) {
    context = &watchContext;
    return {};
}

std::string HeapTrigger::ToArg() const {
    return fmt::format("heap{}{}", Symbol(Operator), Percentage);
}

std::string HeapTrigger::ToString() const {
    return fmt::format("When heap size ({}) for PID {} is {} {}%", VarnProcess.JavaVersion, Pid,
                       Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
