// The value line, the history of checks and the lines of a report's closing section.
#include "watcher/evidence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::watcher {
namespace {

// Turns trigger readings into the text of a report's evidence. A reading becomes a value line
// through FormatReading, which FiredLine puts behind the shared prefix with the time. The same
// readings become a row of figures through FiguresOf, which CheckHistory keeps up to its capacity
// and HistoryTable lays out in columns. Text from a reading, a failure or a header has its control
// characters escaped on the way.
constexpr std::string_view prefix = "[trevlin] ";
constexpr std::string_view noFigure = "-";

}  // namespace

std::string TriggerName(const triggers::Trigger& trigger) {
    const std::string arg = trigger.ToArg();
    // Without an operator find_first_of returns npos, and substr then keeps the whole text.
    return arg.substr(0, arg.find_first_of("<>="));
}

std::string FormatReading(std::string_view name, const triggers::Reading& reading) {
    std::string line(name);
    line += ' ';
    line += reading.Value;
    if (!reading.Limit.empty()) {
        line += ' ';
        line += reading.Limit;
    }
    if (!reading.Note.empty()) {
        line += " (";
        line += reading.Note;
        line += ')';
    }
    // A note or a value may come from another user's files (a cgroup path, a script's output).
    return util::EscapeControls(line);
}

CheckFigures FiguresOf(std::chrono::system_clock::time_point time,
                       const std::vector<const triggers::Trigger*>& triggers, std::size_t asked) {
    CheckFigures figures{time, {}};
    figures.Values.reserve(triggers.size());
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        // A trigger from index asked on may still hold the reading of an earlier check, so it is
        // not consulted: with three triggers and asked 1, the row is the first value, then "-"
        // twice.
        const auto reading = i < asked ? triggers[i]->LastReading() : std::nullopt;
        figures.Values.push_back(reading ? util::EscapeControls(reading->Value)
                                         : std::string(noFigure));
    }
    return figures;
}

void CheckHistory::Record(CheckFigures figures) {
    if (capacity == 0) {
        return;
    }
    // Room is made before the push, so the deque never exceeds capacity, not even for a moment.
    while (checks.size() >= capacity) {
        checks.pop_front();
    }
    checks.push_back(std::move(figures));
}

std::string FiredLine(std::string_view valueLine, std::chrono::system_clock::time_point at) {
    // valueLine goes in as it is; it is expected already escaped, as FormatReading returns it.
    return fmt::format("{}Fired: {} at {} UTC\n", prefix, valueLine, util::FormatUTCDateTime(at));
}

std::string ActionEndLine(const std::optional<std::string>& failure, std::chrono::nanoseconds ran) {
    // Milliseconds say enough about an action, and keep the figure short.
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(ran);
    // The cast truncates, so a run of 1,250,900,000 ns is shown as 1250 ms.
    return fmt::format("{}Action ended: {} after {}\n", prefix,
                       failure ? util::EscapeControls(*failure) : "exit status 0",
                       util::FormatDuration(shown));
}

std::string HistoryTable(const std::vector<std::string>& headers, const CheckHistory& history) {
    const auto& checks = history.Checks();
    if (checks.empty()) {
        return {};
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(checks.size() + 1);
    std::vector<std::string> header = {"time (UTC)"};
    for (const std::string& name : headers) {
        header.push_back(util::EscapeControls(name));
    }
    rows.push_back(std::move(header));
    for (const CheckFigures& check : checks) {
        std::vector<std::string> row = {util::FormatUTCDateTime(check.Time)};
        row.insert(row.end(), check.Values.begin(), check.Values.end());
        // Makes each row as wide as the header, padding with "-" or cutting, because widths is
        // sized from the header and indexed by each row's columns below.
        row.resize(rows.front().size(), std::string(noFigure));
        rows.push_back(std::move(row));
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string out = checks.size() == 1 ? fmt::format("{}The last check:\n", prefix)
                                         : fmt::format("{}The last {} checks, oldest first:\n",
                                                       prefix, checks.size());
    for (const auto& row : rows) {
        std::string line(prefix);
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Pads to the widest cell plus two: in a column 5 wide, "80%" is followed by 4
                // spaces. The last column gets none, so lines do not end in blanks.
                line.append(widths[i] - row[i].size() + 2, ' ');
            }
        }
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace trevlin::watcher
