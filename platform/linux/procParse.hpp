// Pure parsers for the per-process files of the proc file system. They take the file's text and
// never touch the file system, so tests can feed them real and hostile inputs alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

/// The fields of /proc/<pid>/stat that this tool reads.
struct StatFields {
    char State = '?';
    std::uint64_t UserTicks = 0;     ///< utime, in clock ticks
    std::uint64_t SystemTicks = 0;   ///< stime, in clock ticks
    std::int64_t Threads = 0;        ///< num_threads
    std::uint64_t VirtualBytes = 0;  ///< vsize
    std::int64_t ResidentPages = 0;  ///< rss
    std::uint64_t StartTicks = 0;    ///< starttime: clock ticks from boot to the process's start

    bool operator==(const StatFields&) const = default;
};

/// Parses a stat line. The command name in parentheses may hold anything, spaces and ")"
/// included, so the fields are counted from the last ")". Fails on a line without "(...)" or with
/// too few or non-numeric fields.
[[nodiscard]] util::Result<StatFields> ParseStat(std::string_view line);

/// The fields of a thread's stat line (/proc/<pid>/task/<tid>/stat) that the busiest-threads
/// reading needs.
struct ThreadStatFields {
    /// The command name between the first "(" and the last ")", bytes as they are.
    std::string Name;
    std::uint64_t UserTicks = 0;
    std::uint64_t SystemTicks = 0;

    bool operator==(const ThreadStatFields&) const = default;
};

/// Parses a thread's stat line as ParseStat does, keeping the name. Fails as ParseStat fails.
[[nodiscard]] util::Result<ThreadStatFields> ParseThreadStat(std::string_view line);

/// Returns the first number of a schedstat file ("<ns on cpu> <ns waiting> <slices>"): the
/// nanoseconds the thread has run. Fails on text that does not start with three numbers.
[[nodiscard]] util::Result<std::uint64_t> ParseSchedstat(std::string_view text);

/// The fields of /proc/<pid>/status that this tool reads. A field the text lacks stays empty
/// (kernel threads and zombies have no memory lines).
struct StatusFields {
    std::optional<std::uint32_t> RealUid;
    std::optional<std::uint32_t> RealGid;
    /// The supplementary groups; an empty list when the process has none.
    std::optional<std::vector<std::uint32_t>> Groups;
    std::optional<std::int64_t> Threads;
    std::optional<std::uint64_t> ResidentKiB;  ///< VmRSS
    std::optional<std::uint64_t> VirtualKiB;   ///< VmSize
    std::optional<std::uint32_t> EffectiveUid;
    /// The last number of NSpid: the pid in the process's own (innermost) pid namespace.
    std::optional<std::int32_t> NsPid;

    bool operator==(const StatusFields&) const = default;
};

/// Parses the "Name:\tvalue" lines of a status file; unknown and malformed lines are skipped.
[[nodiscard]] StatusFields ParseStatus(std::string_view text);

/// Turns the NUL-separated argument words of /proc/<pid>/cmdline into one text, the words joined
/// by single spaces. The bytes are kept as they are (no encoding is assumed); one final NUL is the
/// terminator, not an empty last word. Empty input (kernel threads, zombies) gives empty text.
[[nodiscard]] std::string ParseCmdline(std::string_view raw);

/// Returns the value of PATH in the text of /proc/<pid>/environ (NUL-separated "NAME=value"
/// entries, the last one with or without its NUL): the first entry that starts with "PATH=";
/// absent when none does.
[[nodiscard]] std::optional<std::string> SearchPathIn(std::string_view environment);

}  // namespace trevlin::platform
