// What the kernel can tell a watch between its checks, in the watch's words: that the runtime has
// ended, that its memory group passed a level, that its tasks stall for memory; and, after the
// end, how it ended. Each notice is a handle the watch loop waits on beside its tick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

/// A kernel notice: its handle turns ready (readable, or with priority data) when the kernel has
/// news. Owned by whoever asked for it; the handle closes with it.
class Notice {
public:
    virtual ~Notice() = default;
    /// The descriptor to wait on; valid while the notice lives.
    [[nodiscard]] virtual int Handle() const = 0;
    /// Takes the news that made the handle ready, so that the same news does not wake the loop
    /// again, and returns whether the notice still works (false once it never can fire again, as
    /// for a memory group that is gone). Never blocks.
    virtual bool Take() = 0;
};

/// How a process ended, as the kernel tells root: an exit status or a signal.
struct ProcessExit {
    /// True when a signal ended it; Code is then the signal's number, otherwise the exit status.
    bool Signalled = false;
    int Code = 0;
    bool operator==(const ProcessExit&) const = default;
};

/// Hears of every process that ends on the machine while it lives, and keeps how the ones it was
/// told to expect ended. Its handle turns readable when news is waiting; Take reads all of it.
class ExitRecorder : public Notice {
public:
    /// Keeps, from now on, how the process pid ends.
    virtual void Expect(std::int32_t pid) = 0;
    /// Reads what is waiting and returns how pid ended, or nothing when no news of it came (yet).
    [[nodiscard]] virtual std::optional<ProcessExit> ExitOf(std::int32_t pid) = 0;
};

/// The kernel's log from the moment it was opened: whether the out-of-memory killer named a
/// process in it since then.
class KernelLog {
public:
    virtual ~KernelLog() = default;
    /// Reads the records written since the last call, without waiting, and returns whether one
    /// of all read so far says the out-of-memory killer killed pid.
    [[nodiscard]] virtual bool KilledForMemory(std::int32_t pid) = 0;
};

/// A memory group's figures, as the kernel keeps them for the group that limits a process.
struct GroupMemory {
    int Version = 0;       ///< 1 or 2
    std::string Group;     ///< the process's memory group, as the kernel names it
    std::string Limiting;  ///< the group whose limit applies: Group or an ancestor
    std::uint64_t Limit = 0;
    std::uint64_t Usage = 0;
    std::uint64_t WorkingSet = 0;
    /// The kernel's breakdown, in its own words and order (v1: rss, cache, mapped_file, shmem;
    /// v2: anon, file, kernel_stack, slab, sock), bytes.
    std::vector<std::pair<std::string, std::uint64_t>> Breakdown;
    /// How often the out-of-memory killer has killed in the group (v1 memory.oom_control, v2
    /// memory.events); absent when the kernel does not say.
    std::optional<std::uint64_t> OomKills;
};

/// A memory group held from while its process lived, so that its figures can be read after the
/// process has gone (the group outlives it).
class GroupRecord {
public:
    virtual ~GroupRecord() = default;
    /// Returns the group's figures now; the limit is the one found when the group was taken.
    /// Fails when the group's files cannot be read (the group was removed).
    [[nodiscard]] virtual util::Result<GroupMemory> Figures() = 0;
};

/// The first bytes of a file and what is known of it.
struct FileGlance {
    std::string Text;         ///< at most the bytes asked for
    std::uint64_t Size = 0;   ///< the whole file's size in bytes
    std::uint32_t Owner = 0;  ///< the owner's user id
};

/// Memory stalls of a process's tasks: the share of a recent time they waited for memory.
struct MemoryPressure {
    /// Percent of the last 10 s in which some task stalled ("some avg10"), 0 to 100.
    double Some10 = 0;
    /// Where it was read: the process's v2 group's memory.pressure, or the machine's.
    std::string Source;
    /// The file read, for a pressure notice.
    std::string Path;
};

}  // namespace trevlin::platform
