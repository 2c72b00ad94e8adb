// The heap trigger's check and its two sources (the performance-data file and jstat).
#include "watcher/triggers/triggerHeap.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/log.hpp"
#include "util/text.hpp"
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

namespace {

/// The heap check's columns from jstat's two tables (-gccapacity, then -gc), a column missing
/// counting as 0.
util::Result<jvm::JStatTable> heapTable(const std::vector<jvm::JStatTable>& tables) {
    jvm::JStatTable merged;
    for (const char* name : {"NGCMN", "NGCMX", "OGCMN", "OGCMX"}) {
        merged[name] = column(tables.at(0), name);
    }
    for (const char* name : {"EU", "OU"}) {
        merged[name] = column(tables.at(1), name);
    }
    return merged;
}

}  // namespace

HeapTrigger::HeapTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                         const processlocator::VarnProcess& varnProcess,
                         platform::ProcessFacts& processFacts,
                         platform::CommandRunner& commandRunner, const platform::FileView& ownTree)
    : Percentage(percentage),
      Operator(op),
      Pid(pid),
      VarnProcess(varnProcess),
      runner(commandRunner),
      files(ownTree),
      counters(
          jvm::CounterRecipe<jvm::JStatTable>{
              .TriggerName = "HeapTrigger",
              .UserKind = "Heap",
              .What = "the heap",
              .Missing = "heap figures",
              .FromFile = HeapColumns,
              .JStatOptions = {"-gccapacity", "-gc"},
              .FromTables = heapTable,
          },
          varnProcess, processFacts, commandRunner, ownTree) {}

bool HeapTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for heap trigger", Symbol(Operator));
        return false;
    }
    const auto reading = counters.Read(context != nullptr ? context->Stop : nullptr);
    if (!reading) {
        return false;
    }
    const jvm::JStatTable& table = reading->Value;
    const double max = heapMaxsize(table);
    const double used = heapUsed(table);
    if (reading->Source == jvm::CounterSource::File) {
        if (const std::string fault = heapFiguresFault(table); !fault.empty()) {
            log::Error("HeapTrigger PID {} read no heap figures from {}: {}", Pid,
                       counters.FilePath(), fault);
            return false;
        }
    } else if (!(max > 0) || !(used >= 0) || used > max) {
        log::Error("HeapTrigger PID {} read no heap figures from jstat: used {:f} of {:f}", Pid,
                   used, max);
        return false;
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
    return jvm::RunJStat(VarnProcess, option, runner, files,
                         context != nullptr ? context->Stop : nullptr);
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
