// The logger's line format and sinks.
#include "util/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/utf8.hpp"

namespace trevlin::util::log {
namespace {

// Formats log entries and hands each finished line to the sink or, without one, to standard error.
// Write filters by level, emit adds the elapsed seconds and delivers under a lock, and FormatLine
// only builds the text from the current settings. Those settings are plain variables shared by the
// whole process, and the lock does not cover the setters, so set them before other threads log.
Level currentLevel = Level::Info;
bool colours = true;
bool journal = false;
std::function<void(std::string_view)> sink;
std::function<void()> fatalHandler;
// Steady, so that adjusting the system clock cannot make the seconds jump; the wall-clock twin
// below exists only to be shown.
auto startTime = std::chrono::steady_clock::now();
auto startWallTime = std::chrono::system_clock::now();

/// Messages shorter than this many characters are padded to it with spaces.
constexpr std::size_t messageWidth = 44;

struct LevelStyle {
    int colour;
    std::string_view name;
    int priority;  // syslog's, as the journal reads it from a "<N>" prefix
};

LevelStyle styleOf(Level level) {
    switch (level) {
        case Level::Fatal:
            return {31, "FATA", 3};
        case Level::Error:
            return {31, "ERRO", 3};
        case Level::Warn:
            return {33, "WARN", 4};
        case Level::Info:
            return {36, "INFO", 6};
        case Level::Debug:
            return {37, "DEBU", 7};
        case Level::Trace:
            return {37, "TRAC", 7};
    }
    // Reached only by a value outside the enumeration, since each named level returns above.
    return {37, "UNKN", 6};
}

void emit(Level level, std::string_view message) {
    // The upload worker logs from a thread of its own: lines must not interleave.
    static std::mutex emitting;
    // Held while the sink runs, so a sink must not log: the mutex is not recursive.
    const std::lock_guard lock(emitting);
    // The cast truncates: 1.9 seconds after the start still shows as 0001.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - startTime)
                             .count();
    const std::string line = FormatLine(level, elapsed, message);
    if (sink) {
        sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void SetLevel(Level level) { currentLevel = level; }
Level CurrentLevel() { return currentLevel; }
// Lower numbers are more severe: at Info (4), Warn (3) passes and Debug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(currentLevel); }
void SetColours(bool on) { colours = on; }
void SetJournal(bool on) { journal = on; }
void SetSink(std::function<void(std::string_view)> newSink) { sink = std::move(newSink); }
void SetFatalHandler(std::function<void()> handler) { fatalHandler = std::move(handler); }
void ResetStartTime() {
    startTime = std::chrono::steady_clock::now();
    startWallTime = std::chrono::system_clock::now();
}
std::chrono::system_clock::time_point StartWallTime() { return startWallTime; }

std::string FormatUTCMillis(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto millis = time_point_cast<milliseconds>(instant);
    // Rounds down even before 1970, keeping the time of day non-negative: one millisecond before
    // the epoch gives 1969-12-31 23:59:59.999.
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} UTC",
                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string FormatLine(Level level, long long secondsSinceStart, std::string_view message) {
    // Every form below adds its own newline, so one from the caller would leave a blank line; only
    // a single one is removed.
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    const LevelStyle style = styleOf(level);
    // Padded by characters: the formatter's own padding counts wide characters twice.
    const std::size_t count = CharacterCount(message);
    // The comparison keeps the unsigned subtraction from wrapping: 5 characters get 39 spaces, 44
    // or more get none.
    const std::string padding(count < messageWidth ? messageWidth - count : 0, ' ');
    if (journal) {
        // The journal takes each line as an entry of its own: each one carries the priority.
        const std::string prefix = fmt::format("<{}>", style.priority);
        std::string text = fmt::format("{}{}[{:04d}] {}{} \n", prefix, style.name,
                                       secondsSinceStart, message, padding);
        // The text ends with a newline, so find always succeeds, and that last newline ends the
        // loop because nothing follows it. The inserted prefix holds no newline, so the search
        // moves on.
        for (auto at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1)) {
            text.insert(at + 1, prefix);
        }
        return text;
    }
    if (!colours) {
        return fmt::format("{}[{:04d}] {}{} \n", style.name, secondsSinceStart, message, padding);
    }
    return fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {}{} \n", style.colour, style.name,
                       secondsSinceStart, message, padding);
}

void Write(Level level, std::string_view message) {
    // WriteFatal never returns, so a fatal entry does not reach the level check below.
    if (level == Level::Fatal) {
        WriteFatal(message);
    }
    if (Enabled(level)) {
        emit(level, message);
    }
}

void WriteFatal(std::string_view message) {
    // Calls emit directly, past the level filter. The lock is released again before the handler
    // runs, so the handler may log. A handler that throws leaves through here; one that returns
    // falls through to the exit.
    emit(Level::Fatal, message);
    if (fatalHandler) {
        fatalHandler();
    }
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace trevlin::util::log
