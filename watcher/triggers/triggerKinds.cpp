// The trigger-kind table, the value checks and the builders of the kinds.
#include "watcher/triggers/triggerKinds.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/files.hpp"
#include "platform/processFacts.hpp"
#include "util/cron.hpp"
#include "util/text.hpp"
#include "watcher/triggers/jvm/perfDataSwitch.hpp"
#include "watcher/triggers/triggerCPU.hpp"
#include "watcher/triggers/triggerConnections.hpp"
#include "watcher/triggers/triggerCron.hpp"
#include "watcher/triggers/triggerFds.hpp"
#include "watcher/triggers/triggerGC.hpp"
#include "watcher/triggers/triggerHeap.hpp"
#include "watcher/triggers/triggerInterval.hpp"
#include "watcher/triggers/triggerMem.hpp"
#include "watcher/triggers/triggerMetaspace.hpp"
#include "watcher/triggers/triggerPressure.hpp"
#include "watcher/triggers/triggerSafepoint.hpp"
#include "watcher/triggers/triggerScript.hpp"
#include "watcher/triggers/triggerThreadcpu.hpp"
#include "watcher/triggers/triggerThreads.hpp"
#include "watcher/triggers/triggerThrottled.hpp"

namespace trevlin::watcher::triggers {
namespace {

using processlocator::VarnProcess;

/// Refuses a number outside [minimum, maximum], naming what it is ("a heap percentage").
util::Result<void> inRange(const TriggerSpec& spec, std::int64_t minimum, std::int64_t maximum,
                           std::string_view what) {
    // Both bounds are inclusive: with 0 to 100, the numbers 0 and 100 pass, while -1 and 101 are
    // refused.
    if (spec.Number < minimum) {
        return util::Fail(fmt::format("{} is at least {}, not {}", what, minimum, spec.Number));
    }
    if (spec.Number > maximum) {
        return util::Fail(fmt::format("{} is at most {}, not {}", what, maximum, spec.Number));
    }
    return {};
}

// A measured value is never negative, so a negative threshold would hold always or never.
constexpr std::int64_t noLimit = std::numeric_limits<std::int64_t>::max();

util::Result<void> checkCPU(const TriggerSpec& spec) {
    // The top is left open, so cpu>250 passes here while checkHeap refuses the same number.
    return inRange(spec, 0, noLimit, "a cpu percentage");
}

util::Result<void> checkThreads(const TriggerSpec& spec) {
    // The upper bound is that of int32 because buildThreadsTrigger narrows the number to that
    // type.
    return inRange(spec, 0, std::numeric_limits<std::int32_t>::max(), "a thread count");
}

util::Result<void> checkHeap(const TriggerSpec& spec) {
    // The heap in use can never pass its maximum: a higher threshold could never be crossed.
    return inRange(spec, 0, 100, "a heap percentage");
}

util::Result<void> checkConnections(const TriggerSpec& spec) {
    return inRange(spec, 0, noLimit, "a connection count");
}

// Pauses cannot take more than all of the time, nor the working set more than its limit.
util::Result<void> checkGC(const TriggerSpec& spec) {
    return inRange(spec, 0, 100, "a gc percentage");
}

util::Result<void> checkMetaspace(const TriggerSpec& spec) {
    // The threshold is a size, not a share, so 100 is no ceiling for it: metaspace>512 is
    // accepted.
    return inRange(spec, 0, noLimit, "a metaspace size in MiB");
}

util::Result<void> checkMemory(const TriggerSpec& spec) {
    return inRange(spec, 0, 100, "a mem percentage");
}

util::Result<void> checkPressure(const TriggerSpec& spec) {
    return inRange(spec, 0, 100, "a pressure percentage");
}

util::Result<void> checkDescriptors(const TriggerSpec& spec) {
    return inRange(spec, 0, noLimit, "a descriptor count");
}

util::Result<void> checkThreadcpu(const TriggerSpec& spec) {
    // As with cpu, values above 100 are accepted.
    return inRange(spec, 0, noLimit, "a threadcpu percentage");
}

// A share of periods cannot pass all of them.
util::Result<void> checkThrottled(const TriggerSpec& spec) {
    return inRange(spec, 0, 100, "a throttled percentage");
}

util::Result<void> checkTime(const TriggerSpec& spec) {
    // The watch cannot check more often than once a second. The interval is held in nanoseconds
    // and added to the wall clock, so it must leave room for both: about 146 years is the most a
    // time trigger can wait.
    constexpr std::int64_t maxSeconds =
        std::chrono::nanoseconds::max().count() / 2 / std::nano::den;
    // The minimum of 1 keeps out an interval of 0, with which IntervalTrigger's schedule would not
    // advance and it would fire at each check. The maximum works out as 9223372036854775807 / 2 /
    // 1000000000 = 4611686018 seconds.
    return inRange(spec, 1, maxSeconds, "a time interval in seconds");
}

util::Result<void> checkCron(const TriggerSpec& spec) {
    // Parsed only for the verdict: the schedule is dropped, and buildCronTrigger later hands the
    // same text to CronTrigger.
    auto schedule = util::ParseCron(spec.Text);
    if (schedule) {
        return {};
    }
    const std::size_t fields = util::Split(spec.Text, " ").size();
    // With six or more fields a split at a comma is not the likely cause, so the parser's error
    // goes out unchanged. Fewer fields, such as the 2 of "0 0", get the hint about quoting as
    // well.
    if (fields >= 6) {
        return tl::unexpected(schedule.error());
    }
    // Most often a comma inside the expression: the values of --trigger are comma-separated
    // records, so "0 0,30 * * * *" arrives as "0 0" and "30 * * * *".
    return util::Fail(fmt::format(
        "{}: it has {} fields, a cron expression 6 or 7. A comma separates triggers; put a "
        "trigger that holds commas in double quotes: -t '\"cron=0 0,30 * * * *\"'",
        schedule.error(), fields));
}

TriggerResult buildTimeTrigger(const TriggerSpec& spec, platform::Clock& clock) {
    // IntervalTrigger takes its start time while it is built, so the wait counts from this call:
    // time=60 built at 12:00:00 first fires at the first check after 12:01:00. The range in
    // checkTime keeps the interval's conversion to nanoseconds from overflowing.
    return std::make_unique<IntervalTrigger>(clock, std::chrono::seconds(spec.Number));
}

TriggerResult buildCronTrigger(const TriggerSpec& spec, platform::Clock& clock) {
    auto trigger = std::make_unique<CronTrigger>(clock, spec.Text);
    // Validity is asked of the finished object, which also refuses a bad text in a spec that did
    // not come through checkCron.
    if (!trigger->IsExpressionValid()) {
        return util::Fail(fmt::format("Cron expression {} is invalid. Must follow {} specification",
                                      spec.Text, CronReferenceURL));
    }
    return trigger;
}

TriggerResult buildCPUTrigger(const TriggerSpec& spec, const VarnProcess& process,
                              platform::ProcessFacts& processes, platform::Clock& clock) {
    return std::make_unique<CPUTrigger>(process.Pid, spec.Number, spec.Operator, processes, clock);
}

TriggerResult buildThreadsTrigger(const TriggerSpec& spec, const VarnProcess& process,
                                  platform::ProcessFacts& processes) {
    // The cast keeps the value only for a number that passed checkThreads; nothing on the way from
    // BuildTrigger to here repeats that check.
    return std::make_unique<ThreadsTrigger>(process.Pid, static_cast<std::int32_t>(spec.Number),
                                            spec.Operator, processes);
}

TriggerResult buildHeapTrigger(const TriggerSpec& spec, const VarnProcess& process,
                               platform::ProcessFacts& processes, platform::CommandRunner& runner,
                               const platform::FileView& files) {
    // HeapTrigger holds process, runner and files by reference, so the objects behind the binding
    // must outlive the trigger returned here.
    return std::make_unique<HeapTrigger>(process.Pid, spec.Number, spec.Operator, process,
                                         processes, runner, files);
}

TriggerResult buildConnectionsTrigger(const TriggerSpec& spec, const VarnProcess& process,
                                      platform::ProcessFacts& processes) {
    return std::make_unique<ConnectionsTrigger>(process.Pid, spec.Number, spec.Operator, process,
                                                processes);
}

TriggerResult buildScriptTrigger(const TriggerSpec& spec, const VarnProcess& process,
                                 platform::CommandRunner& runner, const std::string& workDir,
                                 std::chrono::seconds timeLimit) {
    auto script = std::make_unique<ScriptTrigger>(runner, spec.Text, workDir, &process);
    // Set here while the concrete type is at hand, since the caller gets only a TriggerResult.
    script->TimeLimit = timeLimit;
    return script;
}

}  // namespace

// The lookups, lists and help text below all work from this one table, so a new row shows up in
// them without further edits, and the order of the rows is the order of those texts. A field that
// a row leaves out keeps the default of TriggerKind.
const std::vector<TriggerKind>& TriggerKinds() {
    // A function-local static is built once, on the first call, and lasts until the program ends.
    // It is const, so its rows do not move and FindTriggerKind can return pointers into it.
    static const std::vector<TriggerKind> kinds = {
        {.Name = "heap",
         .MenuLabel = "Heap Usage (%)",
         .Operators = {">", "<"},
         .NeedsOwner = true,
         .NeedsPerfData = true,
         .CheckValue = checkHeap,
         .Build =
             [](const TriggerSpec& s, const TriggerBinding& b) {
                 // The runner and the files are there for the jstat runs that stand in when there
                 // is no performance-data file.
                 return buildHeapTrigger(s, b.Process, b.Facilities.Processes, b.Facilities.Runner,
                                         b.Facilities.Files);
             }},
        {.Name = "cpu",
         .MenuLabel = "CPU Usage (%)",
         .Operators = {">", "<"},
         .CheckValue = checkCPU,
         .Build =
             [](const TriggerSpec& s, const TriggerBinding& b) {
                 return buildCPUTrigger(s, b.Process, b.Facilities.Processes, b.Facilities.Clock);
             }},
        {.Name = "thread",
         .MenuLabel = "Thread Count",
         .Operators = {">", "<"},
         .CheckValue = checkThreads,
         .Build =
             [](const TriggerSpec& s, const TriggerBinding& b) {
                 return buildThreadsTrigger(s, b.Process, b.Facilities.Processes);
             }},
        {.Name = "time",
         .MenuLabel = "Time (seconds)",
         .Operators = {"="},
         .Compares = false,
         .CheckValue = checkTime,
         .Build = [](const TriggerSpec& s,
                     const TriggerBinding& b) { return buildTimeTrigger(s, b.Facilities.Clock); }},
        {.Name = "script",
         .MenuLabel = "Script",
         .Operators = {"="},
         .Numeric = false,
         .Compares = false,
         .Build =
             [](const TriggerSpec& s, const TriggerBinding& b) {
                 // The working directory and the time limit come from the binding, not from the
                 // spec; this is the only row that passes them on.
                 return buildScriptTrigger(s, b.Process, b.Facilities.Runner, b.WorkDir,
                                           b.TimeLimit);
             }},
        {.Name = "conns",
         .MenuLabel = "Connections Count",
         .Operators = {">", "<"},
         .NeedsOwner = true,
         .CheckValue = checkConnections,
         .Build =
             [](const TriggerSpec& s, const TriggerBinding& b) {
                 return buildConnectionsTrigger(s, b.Process, b.Facilities.Processes);
             }},
        {.Name = "cron",
         .Numeric = false,
         .Compares = false,
         .CheckValue = checkCron,
         .Build = [](const TriggerSpec& s,
                     const TriggerBinding& b) { return buildCronTrigger(s, b.Facilities.Clock); }},
        {.Name = "gc",
         .MenuLabel = "GC Pause Time (%)",
         .Operators = {">", "<"},
         .NeedsOwner = true,
         .NeedsPerfData = true,
         .CheckValue = checkGC,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             // This row and the time row share one Clock: GCTrigger reads its monotonic time and
             // IntervalTrigger its system time, so setting the system clock shifts the schedule of
             // time but not the share that gc measures.
             return std::make_unique<GCTrigger>(s.Number, s.Operator, b.Process,
                                                b.Facilities.Processes, b.Facilities.Runner,
                                                b.Facilities.Files, b.Facilities.Clock);
         }},
        {.Name = "metaspace",
         .MenuLabel = "Metaspace Used (MiB)",
         .Operators = {">", "<"},
         .NeedsOwner = true,
         .NeedsPerfData = true,
         .CheckValue = checkMetaspace,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             // The same facilities as for heap, without the clock that gc needs to measure the
             // time between checks.
             return std::make_unique<MetaspaceTrigger>(s.Number, s.Operator, b.Process,
                                                       b.Facilities.Processes, b.Facilities.Runner,
                                                       b.Facilities.Files);
         }},
        {.Name = "mem",
         .MenuLabel = "Memory Used of Limit (%)",
         .Operators = {">", "<"},
         .CheckValue = checkMemory,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             // The pid comes first and the threshold second. Both are integers, so swapping them
             // could compile and watch the wrong process.
             return std::make_unique<MemoryTrigger>(b.Process.Pid, s.Number, s.Operator,
                                                    b.Facilities.Processes);
         }},
        {.Name = "pressure",
         .CheckValue = checkPressure,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             // This row sets no MenuLabel, so TriggerKindsText lists it by its heads alone.
             return std::make_unique<PressureTrigger>(b.Process.Pid, s.Number, s.Operator,
                                                      b.Facilities.Processes);
         }},
        {.Name = "fds",
         .MenuLabel = "Open File Descriptors",
         .Operators = {">", "<"},
         .NeedsOwner = true,
         .CheckValue = checkDescriptors,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             // Here the threshold comes first and the whole record third, unlike in mem and
             // pressure, so a row copied from one of those needs its arguments reordered.
             return std::make_unique<DescriptorsTrigger>(s.Number, s.Operator, b.Process,
                                                         b.Facilities.Processes);
         }},
        {.Name = "safepoint",
         .NeedsOwner = true,
         .CheckValue =
             [](const TriggerSpec& s) { return inRange(s, 0, 100, "a safepoint percentage"); },
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             return std::make_unique<SafepointTrigger>(s.Number, s.Operator, b.Process,
                                                       b.Facilities.Processes, b.Facilities.Runner,
                                                       b.Facilities.Files, b.Facilities.Clock);
         }},
        {.Name = "threadcpu",
         .CheckValue = checkThreadcpu,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             return std::make_unique<ThreadcpuTrigger>(b.Process.Pid, s.Number, s.Operator,
                                                       b.Facilities.Processes, b.Facilities.Clock);
         }},
        {.Name = "throttled",
         .CheckValue = checkThrottled,
         .Build = [](const TriggerSpec& s, const TriggerBinding& b) -> TriggerResult {
             return std::make_unique<ThrottledTrigger>(b.Process.Pid, s.Number, s.Operator,
                                                       b.Facilities.Processes);
         }},
    };
    return kinds;
}

// Gathers the names first, because the last separator differs and the number of names has to be
// known by then. The names heap, cpu and gc would give "heap, cpu or gc"; a single name would
// stand alone.
std::string ComparingKindNames() {
    std::vector<std::string_view> names;
    for (const TriggerKind& kind : TriggerKinds()) {
        if (kind.Compares) {
            names.push_back(kind.Name);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Of three names, index 1 gets the comma, and index 2, where i + 1 equals 3, gets " or
            // ".
            text += i + 1 == names.size() ? " or " : ", ";
        }
        text += names[i];
    }
    return text;
}

// Searches the rows in order for an exact match, so "heap" is found and "Heap" is not. The pointer
// leads into the static table: it stays valid, and the caller does not own it. Null means there is
// no such kind, which callers must test.
const TriggerKind* FindTriggerKind(std::string_view name) {
    for (const TriggerKind& kind : TriggerKinds()) {
        if (kind.Name == name) {
            return &kind;
        }
    }
    return nullptr;
}

std::string TriggerKindNames() {
    std::string names;
    for (const TriggerKind& kind : TriggerKinds()) {
        // Testing the text built so far puts the comma between names and not in front of the
        // first.
        if (!names.empty()) {
            names += ", ";
        }
        names += kind.Name;
    }
    return names;
}

namespace {

// A comparing kind has two heads and any other has one: heap gives "heap>" and "heap<", time gives
// "time=". The choice rests on Compares, not on the row's Operators, so a row that lists no
// operators still gets its heads.
std::vector<std::string> headsOf(const TriggerKind& kind) {
    const std::string name(kind.Name);
    if (kind.Compares) {
        return {name + ">", name + "<"};
    }
    return {name + "="};
}

}  // namespace

std::vector<std::string> TriggerExpressionHeads() {
    std::vector<std::string> heads;
    for (const TriggerKind& kind : TriggerKinds()) {
        // Kept in a variable because both iterators below must come from the same vector; calling
        // headsOf twice would give two different ones.
        const auto own = headsOf(kind);
        heads.insert(heads.end(), own.begin(), own.end());
    }
    return heads;
}

std::string TriggerKindsText() {
    std::string text =
        "Trigger kinds, for -t/--trigger as KIND>N or KIND<N (a kind that compares) or "
        "KIND=VALUE:\n";
    // Each kind takes one line, indented by the space added here and the one before its first
    // head. The heap line reads "  heap> heap<  Heap Usage (%)", and the cron line, which has no
    // label, is just "  cron=".
    for (const TriggerKind& kind : TriggerKinds()) {
        text += " ";
        for (const std::string& head : headsOf(kind)) {
            text += " " + head;
        }
        if (!kind.MenuLabel.empty()) {
            text += fmt::format("  {}", kind.MenuLabel);
        }
        text += "\n";
    }
    return text;
}

// Builds the spec in steps, operator, value, then the kind's own check, and returns the first
// failure. An = on a comparing kind is not refused here: heap=90 yields a spec with Equal, which
// CheckTriggerCanWork turns down.
util::Result<TriggerSpec> MakeTriggerSpec(const TriggerKind& kind, std::string_view op,
                                          std::string_view value) {
    // Parsed for every kind, so time and script need a known operator too, although Equal then
    // replaces whatever was parsed for them.
    const auto comparison = ParseComparison(op);
    if (!comparison) {
        return util::Fail(fmt::format("operator {} is unknown", util::Quote(op)));
    }
    TriggerSpec spec{.Kind = std::string(kind.Name),
                     .Operator = kind.Compares ? *comparison : Comparison::Equal};
    // Only one of Number and Text is filled, and the kind's check and builder read that one. A
    // row's Numeric must therefore agree with the field its functions use.
    if (kind.Numeric) {
        auto number = ParseTriggerInteger(value);
        if (!number) {
            return tl::unexpected(number.error());
        }
        spec.Number = *number;
    } else {
        spec.Text = std::string(value);
    }
    // The script row sets no CheckValue, so its text goes on as given. This has to follow the
    // block above, because the checks read Number or Text from the spec.
    if (kind.CheckValue != nullptr) {
        if (auto taken = kind.CheckValue(spec); !taken) {
            return tl::unexpected(taken.error());
        }
    }
    return spec;
}

// Finds the row by name and lets it construct the trigger. Neither the range of the number nor the
// operator is looked at again here, so the spec should come from MakeTriggerSpec and have passed
// CheckTriggerCanWork.
TriggerResult BuildTrigger(const TriggerSpec& spec, const TriggerBinding& binding) {
    const TriggerKind* kind = FindTriggerKind(spec.Kind);
    if (kind == nullptr) {
        return util::Fail(fmt::format("{} is no trigger kind", util::Quote(spec.Kind)));
    }
    // Each row of the table sets Build, so the call needs no null test; a new row has to set it
    // too.
    return kind->Build(spec, binding);
}

// Tests, without building a trigger, whether the spec can measure this process, and reports the
// first obstacle: the operator, then the user, then the performance data. Success does not promise
// later readings, which can still fail at a check.
util::Result<void> CheckTriggerCanWork(const TriggerSpec& spec, const TriggerBinding& binding) {
    const TriggerKind* kind = FindTriggerKind(spec.Kind);
    if (kind == nullptr) {
        return util::Fail(fmt::format("{} is no trigger kind", util::Quote(spec.Kind)));
    }
    // With Equal, a trigger such as GCTrigger would only log an error at each check and not fire,
    // so the spec is refused before a watch starts.
    if (kind->Compares && !IsStrict(spec.Operator)) {
        return util::Fail(fmt::format(
            "the trigger {} compares with {}: a {} trigger fires only above (>) or below (<) its "
            "value",
            TriggerArg(spec), Symbol(spec.Operator), kind->Name));
    }
    // The superuser skips the comparison of names altogether, so a failing CurrentUser matters
    // only to other users.
    if (kind->NeedsOwner && !binding.Facilities.Processes.Superuser()) {
        const auto user = binding.Facilities.Processes.CurrentUser();
        // A user that cannot be determined counts as a refusal, since there is then no name to
        // compare with the owner.
        if (!user) {
            return util::Fail(
                fmt::format("the trigger {} needs the runtime's own user, and the "
                            "running user can't be identified: {}",
                            TriggerArg(spec), user.error()));
        }
        // The names are compared as they stand, so Owner must have the form that CurrentUser
        // returns; otherwise even the runtime's own user would be refused.
        if (*user != binding.Process.Owner) {
            return util::Fail(fmt::format(
                "the trigger {} can measure only a runtime of the user trevlin runs as (or run "
                "as root); process {} belongs to {}, trevlin runs as {}",
                TriggerArg(spec), binding.Process.Pid, util::Quote(binding.Process.Owner),
                util::Quote(*user)));
        }
    }
    // Applies to the superuser as well: being allowed to read the data does not help when the
    // runtime publishes none.
    if (kind->NeedsPerfData) {
        // An empty result lets the trigger through. Any other text gives the cause, taken from the
        // process's command line, and ends up in the brackets of the message.
        if (const std::string off = jvm::PerfDataSwitchedOff(binding.Process.Cmd); !off.empty()) {
            return util::Fail(fmt::format(
                "the trigger {} reads the runtime's performance data, and process {} publishes "
                "no performance data ({})",
                TriggerArg(spec), binding.Process.Pid, off));
        }
    }
    return {};
}

}  // namespace trevlin::watcher::triggers
