// Pure readers of what the kernel says about memory groups, stalls and ending processes: the
// pressure files, the figures of memory.stat, memory.oom_control and memory.events, the process
// events connector's messages and the kernel log's records. Each takes the text or bytes as the
// kernel wrote them and trusts nothing in them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

/// One line of a pressure file: "some avg10=1.23 avg60=0.50 avg300=0.10 total=12345".
struct PressureLine {
    double Avg10 = 0;
    double Avg60 = 0;
    double Avg300 = 0;
    std::uint64_t TotalMicros = 0;
    bool operator==(const PressureLine&) const = default;
};

/// A pressure file (/proc/pressure/memory, a v2 group's memory.pressure).
struct Pressure {
    PressureLine Some;
    /// Absent in the machine's cpu file of older kernels; present for memory.
    std::optional<PressureLine> Full;
    bool operator==(const Pressure&) const = default;
};

/// Parses a pressure file. Fails, saying what is wrong, without a well-formed "some" line or with
/// an average outside 0 to 100.
[[nodiscard]] util::Result<Pressure> ParsePressure(std::string_view text);

/// Returns the breakdown of a memory.stat text in the keys that say where a group's memory went:
/// v1 rss, cache, mapped_file, shmem; v2 anon, file, kernel_stack, slab, sock. A key that is
/// missing or no number is left out.
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> MemoryBreakdown(
    std::string_view memoryStat, int version);

/// Returns the count of out-of-memory kills in a v1 memory.oom_control or a v2 memory.events
/// text (its "oom_kill" line), or nothing when it has none.
[[nodiscard]] std::optional<std::uint64_t> OomKillCount(std::string_view text);

/// What a message of the process events connector says, as far as the end of a process goes.
struct ProcEventExit {
    std::int32_t Pid = 0;   ///< the task that ended
    std::int32_t Tgid = 0;  ///< its thread group (the process)
    /// As the kernel keeps it: a wait status (the signal in the low 7 bits, or the exit status
    /// shifted left by 8).
    std::uint32_t ExitCode = 0;
    bool operator==(const ProcEventExit&) const = default;
};

/// Reads one datagram of the process events connector (netlink header, connector header, event)
/// and returns the exit events in it; other events, other senders' messages and short or
/// inconsistent ones give none.
[[nodiscard]] std::vector<ProcEventExit> ParseProcEvents(std::span<const std::uint8_t> datagram);

/// Decodes a wait status of ProcEventExit: whether a signal ended the process, and the signal or
/// the exit status.
[[nodiscard]] std::pair<bool, int> DecodeExitCode(std::uint32_t exitCode);

/// Returns the pid that a kernel log record ("6,1234,5678,-;Memory cgroup out of memory: Killed
/// process 4242 (java) ...", or the "oom-kill:...,pid=4242,..." summary) names as killed by the
/// out-of-memory killer, or nothing for any other record, and for any record a process wrote
/// (only the kernel's own, facility 0, count).
[[nodiscard]] std::optional<std::int32_t> OomVictim(std::string_view record);

}  // namespace trevlin::platform
