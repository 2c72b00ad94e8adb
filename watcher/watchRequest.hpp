// What a watch is asked to do, as a plain value: which process, the action, the triggers and the
// settings. The watch command fills it from its options, the interactive command from its answers;
// a daemon copy receives it back as arguments (cmd::RequestArgs, the one inverse of the options).
// It holds no process record and no platform object: building the running watch is BuildWatch's
// (watcher/watchPlan.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "processlocator/selector.hpp"
#include "util/result.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/uploads.hpp"

namespace trevlin::watcher {

/// Which process a watch is of: a pid, a pid file or a text of the command line, each one option
/// of the command line. A new way adds its kind to processlocator::SelectorKind, its arguments to
/// cmd::SelectorArgs and its rule to FindSelected.
using Selector = processlocator::Selector;

/// One trigger as an expression states it, checked but not yet bound to a process. Made by
/// ParseTrigger (or MakeTriggerSpec) only, so its value is always one its kind accepts.
struct TriggerSpec {
    /// The kind's name in the trigger-kind table, lower case ("cpu").
    std::string Kind{};
    /// The comparison of a kind that compares (TriggerKind::Compares); Equal for the others,
    /// whose operator plays no part.
    triggers::Comparison Operator = triggers::Comparison::Equal;
    /// The value of a kind whose value is a whole number.
    std::int64_t Number = 0;
    /// The value of a kind whose value is a text (cron, script), as written.
    std::string Text{};
    /// The expression as the user wrote it, for messages; empty when the spec was made otherwise.
    /// Not part of the comparison: "CPU>+80" and "cpu>80" ask for the same trigger.
    std::string Written{};

    /// Compares what the trigger does: kind, operator and value.
    bool operator==(const TriggerSpec& other) const {
        return Kind == other.Kind && Operator == other.Operator && Number == other.Number &&
               Text == other.Text;
    }
};

/// The bound of --max-report when none is given: 256 MiB.
constexpr std::uint64_t DefaultMaxReport = 256ULL * 1024 * 1024;

/// One watch as asked for, before a process is found or anything is built.
struct WatchRequest {
    Selector Select{};
    /// The action's command line as written: "<PID>" and "<WORKDIR>" are filled in when the watch
    /// is built.
    std::string Action{};
    /// In the order given; the first that fires on a check runs the action.
    std::vector<TriggerSpec> Triggers{};
    /// Seconds between checks as asked for; a time trigger shorter than it lowers it when the
    /// watch is built (FitCheckPeriod).
    std::int64_t CheckPeriod = 30;
    /// Occurrences after which the watch ends; below 1 means no limit.
    std::int64_t Occurrences = 1;
    /// Where reports (and a daemon's pid and log files) go.
    std::string WorkDir = ".";
    /// The longest the action and each script trigger may run, in seconds; 0 means no limit.
    std::int64_t Timeout = 0;
    /// A condition trigger fires only once its condition has held on this many consecutive
    /// checks; at least 1.
    std::int64_t HoldChecks = 1;
    /// Seconds after an action during which no action starts; 0: none.
    std::int64_t Cooldown = 0;
    /// The free MiB the work directory's file system must have before an action, and while its
    /// output streams; 0: no check.
    std::int64_t MinFreeMiB = 0;
    /// The most bytes of output one run of the action may write into its report; 0: no bound.
    std::uint64_t MaxReport = DefaultMaxReport;
    /// When this tool runs as root: the action and script triggers run as root too, instead of as
    /// the watched runtime's user.
    bool ActionAsRoot = false;
    /// The checks whose figures (time and each trigger's reading) are kept in memory; each report
    /// then ends with a section saying what fired, how the action ended and, as a table, the
    /// figures of these last checks. 0 to MaxHistory; 0: reports without the section.
    std::int64_t History = 0;
    /// Once this watch has written more reports than this, the oldest are removed (with their
    /// companions) until this many remain; 0 keeps them all.
    std::int64_t Keep = 0;
    /// Seconds between the log's "Still watching" lines; 0: none.
    std::int64_t Heartbeat = 0;
    /// The file the watch's figures are written to after every check, in the Prometheus text
    /// format; empty: none.
    std::string Metrics{};
    /// Each report ends with the busiest threads since the previous check, this many of them;
    /// each check then reads every thread's processor time. 0 to MaxThreadsShown; 0: no section.
    std::int64_t Threads = 0;
    /// Each firing runs the action this many times into its one report, Gap seconds apart,
    /// each run headed by its number and time. 1 to MaxRepeat.
    std::int64_t Repeat = 1;
    /// Seconds from the end of one run of a series to the start of the next.
    std::int64_t Gap = 5;
    /// Wait for the runtime while the selector names none, and when it ends, watch the next
    /// process it names (VarnProcessWatcher::FollowWith). Only for a selector that is no pid.
    bool Follow = false;
    /// When the watched runtime ends, write a report of how it ended (VarnProcessWatcher).
    bool PostMortem = false;
    /// Hand the watch to a detached copy of the program.
    bool Daemon = false;
    /// Log at debug level (and pass that on to a daemon copy).
    bool Debug = false;
    /// Copy each report and its companions to object storage (--upload and its companions);
    /// an empty destination uploads nothing.
    UploadRequest Upload{};

    bool operator==(const WatchRequest&) const = default;
};

/// The most threads a report's busiest-threads section lists (--threads).
constexpr std::int64_t MaxThreadsShown = 100;
/// The most runs of the action one firing takes (--repeat).
constexpr std::int64_t MaxRepeat = 20;

/// Reads a whole number as trigger values and answers are written: an optional sign and decimal
/// digits only, within the signed 64-bit range. Fails with `parsing "<value>": invalid syntax` or
/// `... value out of range`.
[[nodiscard]] util::Result<std::int64_t> ParseTriggerInteger(std::string_view value);

/// Parses one trigger expression (cpu>80, time=60, script=check.sh): splits it at the first ">",
/// else the first "<", else the first "=", matches the name before it against the trigger-kind
/// table after lower-casing, and checks the value after it (kept as written) with that kind.
/// Fails with "trigger '<expression>' can't be parsed: <reason>", the reason being the kind's
/// refusal of the value when a name matched, else that no kind has the name (the kinds listed),
/// else that the expression has no operator. Keeps the expression in Written.
[[nodiscard]] util::Result<TriggerSpec> ParseTrigger(std::string_view expression);

/// Returns the expression of spec in its one written form, which ParseTrigger reads back into an
/// equal spec: the kind's name, the operator ("=" for a kind that does not compare) and the value
/// (a number in decimal without sign for positive values).
[[nodiscard]] std::string TriggerArg(const TriggerSpec& spec);

}  // namespace trevlin::watcher
