// The evidence a report carries about why it was taken: the value line of the trigger that fired,
// the figures of the last checks, and the section of "[trevlin]" lines that ends a report.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher {

/// The most checks --history keeps: each report then ends with a table of this many lines.
constexpr std::int64_t MaxHistory = 1000;

/// Returns the name of a trigger's expression: its ToArg up to the operator ("cpu" for cpu>80,
/// "script" for script=x).
[[nodiscard]] std::string TriggerName(const triggers::Trigger& trigger);

/// Returns the value line of a reading: the name, Value, Limit and Note in brackets, separated by
/// single spaces ("cpu 93.4% > 80%", "mem 88.0% > 85% (cgroup /kubepods/x)", "script exit 3").
[[nodiscard]] std::string FormatReading(std::string_view name, const triggers::Reading& reading);

/// The figures of one check.
struct CheckFigures {
    std::chrono::system_clock::time_point Time;
    /// Per trigger, in list order: its reading's Value, or "-" when it read none (its figure could
    /// not be read, or it was not asked because an earlier one fired).
    std::vector<std::string> Values;
};

/// Returns the figures of triggers after a check: each trigger's LastReading, "-" from the index
/// asked on (the triggers from there on were not asked).
[[nodiscard]] CheckFigures FiguresOf(std::chrono::system_clock::time_point time,
                                     const std::vector<const triggers::Trigger*>& triggers,
                                     std::size_t asked);

/// The figures of the last checks, oldest first, never more than its capacity. Held in memory.
class CheckHistory {
public:
    explicit CheckHistory(std::size_t most = 0) : capacity(most) {}
    /// Adds the figures of a check, dropping the oldest beyond the capacity; a capacity of 0 keeps
    /// none.
    void Record(CheckFigures figures);
    [[nodiscard]] const std::deque<CheckFigures>& Checks() const { return checks; }
    [[nodiscard]] std::size_t Capacity() const { return capacity; }

private:
    std::size_t capacity;
    std::deque<CheckFigures> checks;
};

/// Returns the line that says which trigger fired and when: "[trevlin] Fired: " followed by its
/// value line, " at " and the UTC time ("[trevlin] Fired: cpu 93.4% > 80% at 2024-01-31 23:59:59
/// UTC"). Ends with a line break.
[[nodiscard]] std::string FiredLine(std::string_view valueLine,
                                    std::chrono::system_clock::time_point at);

/// Returns the line that says how the action ended and how long it ran: "[trevlin] Action ended:
/// exit status 0 after 1.25s"; a failure's text in place of the status ("killed by signal 9
/// (Killed)", or why it could not start). Ends with a line break.
[[nodiscard]] std::string ActionEndLine(const std::optional<std::string>& failure,
                                        std::chrono::nanoseconds ran);

/// Returns the table of checks: a title line, a header naming the time column and each trigger
/// (headers, control characters escaped), and one line per check, oldest first, columns aligned
/// and separated by two spaces, every line starting "[trevlin] ". Empty text without checks.
[[nodiscard]] std::string HistoryTable(const std::vector<std::string>& headers,
                                       const CheckHistory& history);

}  // namespace trevlin::watcher
