// Keeping only the newest reports of a watch (--keep): what the watch wrote is remembered, and
// only that, or a companion file of it that belongs to the watch's users, is ever removed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace trevlin::watcher {

/// Returns whether candidate names a companion of the report named report: it starts with the
/// report's name without ".txt" followed by ".", and is not the report itself.
[[nodiscard]] bool IsCompanionOf(std::string_view candidate, const std::string& report);

/// Removes the oldest reports of a watch beyond a number, each with its companions: the entries
/// of the work directory whose names start with the report's name without ".txt" followed by "."
/// (heap.hprof beside watch_pid1_00_x.txt for watch_pid1_00_x.hprof).
///
/// A report is removed only while its name still leads to the very file the watch created (same
/// device and inode, a regular file); a companion only when it is a regular file (no link) owned
/// by one of the owners given. Everything is looked up and removed relative to the directory's
/// descriptor, never through a link. What fails a check is left in place and logged at warning;
/// each removal is logged at info with the bytes it freed. Single-threaded.
class ReportKeeper {
public:
    /// keep: the reports to leave, at least 1. directory: the work directory, held open for the
    /// whole watch by the caller, who keeps it open while the keeper lives. owners: the users
    /// whose companions may be removed besides the owner of the reports themselves (the watched
    /// runtime's).
    ReportKeeper(std::size_t keep, platform::Directory& directory,
                 std::vector<std::uint32_t> owners);

    /// Remembers a report this watch has just created and completed, the newest so far. Its
    /// owner, the user this tool creates files as, may own companions too.
    void Remember(std::string name, const platform::EntryFacts& file);

    /// Lets companions owned by owner be removed too: the user of a followed runtime that started
    /// anew, maybe as another user.
    void AddOwner(std::uint32_t owner);

    /// Removes the oldest remembered reports, with their companions, until no more than keep
    /// remain. A report left in place (replaced by another file) is forgotten all the same.
    void Prune();

    /// Makes Prune leave the oldest report, and so every newer one, while pending says that it or
    /// one of its companions is still needed (its upload is queued); a later Prune removes it.
    void KeepWhile(std::function<bool(std::string_view)> pending);

    /// Returns the names of the remembered reports, oldest first.
    [[nodiscard]] std::vector<std::string> Remembered() const;

private:
    struct kept {
        std::string name;
        std::uint64_t device;
        std::uint64_t inode;
    };
    void remove(const kept& report);
    [[nodiscard]] bool needed(const kept& report) const;
    void removeCompanions(const kept& report);

    std::size_t keep;
    platform::Directory& directory;
    std::vector<std::uint32_t> owners;
    std::deque<kept> reports;
    std::function<bool(std::string_view)> stillNeeded;
};

}  // namespace trevlin::watcher
