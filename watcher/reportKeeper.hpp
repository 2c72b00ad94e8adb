// Keeping only the newest reports of a watch (--keep): what the watch wrote is remembered, and
// only that, or a companion file of it that belongs to the watch's users, is ever removed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace trevlin::watcher {

/// Returns the order of a report's name among the reports of a watch, the names written by earlier
/// runs included ("watch_pid<pid>_<occurrence>_<UTC stamp>UTC.txt", maybe numbered "...UTC-2.txt"):
/// the stamp, the occurrence and the number, in that order, so that sorting the keys puts the
/// oldest first. Nothing for any other name.
struct ReportNameKey {
    std::string Stamp;
    std::int64_t Occurrence = 0;
    std::int64_t Number = 0;
    auto operator<=>(const ReportNameKey&) const = default;
};
[[nodiscard]] std::optional<ReportNameKey> ParseReportName(std::string_view name);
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
    /// owner, the user this tool creates files as, may own companions too. The first time, the
    /// reports that earlier runs of a watch left in the directory are counted as well, older than
    /// this run's: the regular files there named as reports are (ParseReportName) and owned by
    /// that same user, oldest first by their names. A restart of the service then does not leave
    /// keep more each time.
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
    /// Puts the reports of earlier runs, owned by owner, before the remembered ones.
    void adoptEarlier(std::uint32_t owner);
    [[nodiscard]] bool needed(const kept& report) const;
    void removeCompanions(const kept& report);

    std::size_t keep;
    platform::Directory& directory;
    std::vector<std::uint32_t> owners;
    std::deque<kept> reports;
    /// Whether the reports of earlier runs have been looked for.
    bool adopted = false;
    std::function<bool(std::string_view)> stillNeeded;
};

}  // namespace trevlin::watcher
