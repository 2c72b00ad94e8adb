// Removing the oldest reports of a watch and their companions.
#include "watcher/reportKeeper.hpp"

#include <algorithm>
#include <cerrno>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher {
namespace {

namespace log = util::log;

/// The name of a report without its ".txt", the start every companion's name shares.
std::string stemOf(const std::string& name) {
    constexpr std::string_view extension = ".txt";
    return name.ends_with(extension) ? name.substr(0, name.size() - extension.size()) : name;
}

}  // namespace

bool IsCompanionOf(std::string_view candidate, const std::string& report) {
    // The dot ends the stem, so that "watch_1.txt" claims "watch_1.hprof" but not
    // "watch_10.hprof".
    const std::string start = stemOf(report) + ".";
    return candidate != report && candidate.starts_with(start);
}

namespace {}  // namespace

// A count of 0 is raised to 1, so that Prune can't remove the report just remembered as the
// newest.
ReportKeeper::ReportKeeper(std::size_t keepCount, platform::Directory& workDir,
                           std::vector<std::uint32_t> allowedOwners)
    : keep(std::max<std::size_t>(keepCount, 1)),
      directory(workDir),
      owners(std::move(allowedOwners)) {}

void ReportKeeper::AddOwner(std::uint32_t owner) {
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
        owners.push_back(owner);
    }
}

// Calls must come in the order the reports were made, since Prune takes the front of the queue as
// the oldest. Device and inode are stored because the name alone can't show later that it still
// leads to the same file.
void ReportKeeper::Remember(std::string name, const platform::EntryFacts& file) {
    if (std::find(owners.begin(), owners.end(), file.Owner) == owners.end()) {
        owners.push_back(file.Owner);
    }
    reports.push_back(kept{std::move(name), file.Device, file.Inode});
}

std::vector<std::string> ReportKeeper::Remembered() const {
    std::vector<std::string> names;
    for (const kept& report : reports) {
        names.push_back(report.name);
    }
    return names;
}

void ReportKeeper::KeepWhile(std::function<bool(std::string_view)> pending) {
    stillNeeded = std::move(pending);
}

// Without a predicate nothing is held back. The report's own name is asked first, which spares
// reading the directory when it is still pending; after that one pending companion is enough to
// hold the whole group.
bool ReportKeeper::needed(const kept& report) const {
    if (!stillNeeded) {
        return false;
    }
    if (stillNeeded(report.name)) {
        return true;
    }
    const auto names = directory.Names();
    if (!names) {
        // What cannot be looked at may be queued.
        return true;
    }
    return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
        return IsCompanionOf(name, report.name) && stillNeeded(name);
    });
}

// Works from the oldest on and stops at the first report still needed, without looking at newer
// ones, so more than keep may remain until a later call. With keep 2 and reports A, B and C, A
// goes and the loop ends; if A is pending, all three stay.
void ReportKeeper::Prune() {
    while (reports.size() > keep) {
        // A copy, not a reference: pop_front destroys the element, and both removals below still
        // need its name and identity.
        const kept oldest = reports.front();
        if (needed(oldest)) {
            log::Debug("Old report {} is kept while its upload is queued",
                       util::EscapeControls(directory.Path() + "/" + oldest.name));
            return;
        }
        reports.pop_front();
        remove(oldest);
        // Runs whatever became of the report itself, because remove returns no outcome. The report
        // is already forgotten, so no later Prune comes back for companions left behind.
        removeCompanions(oldest);
    }
}

void ReportKeeper::remove(const kept& report) {
    const std::string path = directory.Path() + "/" + report.name;
    const auto facts = directory.Stat(report.name);
    if (!facts) {
        // A report someone else has deleted is an ordinary case and logged at info; any other
        // failure to look it up is a warning.
        if (facts.error().Errno == ENOENT) {
            log::Info("Old report {} is already gone", util::EscapeControls(path));
        } else {
            log::Warn("Left old report {} in place: {}", util::EscapeControls(path), facts.error());
        }
        return;
    }
    // Another user may have put something else under the name (in a shared directory): only the
    // very file this watch created goes.
    if (!facts->RegularFile || facts->Device != report.device || facts->Inode != report.inode) {
        log::Warn("Left {} in place: it is no longer the report this watch wrote",
                  util::EscapeControls(path));
        return;
    }
    if (auto removed = directory.Remove(report.name); !removed) {
        log::Warn("Can't remove old report {}: {}", util::EscapeControls(path), removed.error());
        return;
    }
    log::Info("Removed old report {} ({} bytes freed)", util::EscapeControls(path), facts->Size);
}

// Companions were not recorded when they were made, so they are found by name, and regular type
// and owner stand in for the identity check a report gets. A failure with one of them skips only
// that one.
void ReportKeeper::removeCompanions(const kept& report) {
    const auto names = directory.Names();
    if (!names) {
        log::Warn("Can't look for the companions of {}: {}",
                  util::EscapeControls(directory.Path() + "/" + report.name), names.error());
        return;
    }
    std::vector<std::string> companions;
    for (const std::string& name : *names) {
        if (IsCompanionOf(name, report.name)) {
            companions.push_back(name);
        }
    }
    // A directory lists its entries in no set order; sorting makes the removals and their log
    // lines follow the names.
    std::sort(companions.begin(), companions.end());
    for (const std::string& name : companions) {
        // The names come from a directory others may write to.
        const std::string path = util::EscapeControls(directory.Path() + "/" + name);
        const auto facts = directory.Stat(name);
        if (!facts) {
            // A companion that vanished since the listing needs no word.
            if (facts.error().Errno != ENOENT) {
                log::Warn("Left {} in place: {}", path, facts.error());
            }
            continue;
        }
        if (!facts->RegularFile) {
            log::Warn("Left {} in place: it is not a regular file", path);
            continue;
        }
        if (std::find(owners.begin(), owners.end(), facts->Owner) == owners.end()) {
            log::Warn("Left {} in place: it belongs to user id {}, not to this watch's users", path,
                      facts->Owner);
            continue;
        }
        if (auto removed = directory.Remove(name); !removed) {
            log::Warn("Can't remove {}: {}", path, removed.error());
            continue;
        }
        log::Info("Removed {} with its report ({} bytes freed)", path, facts->Size);
    }
}

}  // namespace trevlin::watcher
