// The one policy by which the runtime triggers (heap, gc, metaspace) read a Java runtime's
// counters: from the runtime's performance-data file, kept open between checks, or, when there is
// none, from runs of the JDK's jstat, each bounded in time and ended at once by a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/triggers/jvm/jstat.hpp"
#include "watcher/triggers/jvm/perfData.hpp"
#include "watcher/triggers/jvm/perfDataSource.hpp"

namespace trevlin::watcher::triggers::jvm {

/// Where a figure came from.
enum class CounterSource { File, JStat };

/// A figure and its source.
template <typename T>
struct CounterReading {
    T Value{};
    CounterSource Source = CounterSource::File;
};

/// How a kind's figure is taken from each source.
template <typename T>
struct CounterRecipe {
    /// Names the trigger in messages ("GCTrigger") and in the same-user message ("GC").
    std::string_view TriggerName;
    std::string_view UserKind;
    /// What the figure is, for messages ("the collector time").
    std::string_view What;
    /// What is missing when neither source can be read ("heap figures"); empty: What.
    std::string_view Missing{};
    /// Takes the figure from a parsed file; fails naming the counter it lacks.
    std::function<util::Result<T>(const PerfData&)> FromFile;
    /// The jstat options run, in order, once each per reading ("-gcutil"), and how the figure is
    /// taken from their tables (in the same order).
    std::vector<std::string_view> JStatOptions;
    std::function<util::Result<T>(const std::vector<JStatTable>&)> FromTables;
};

/// The rules every reading follows, whatever its figure. Run by the superuser, the file is read
/// for a runtime of any user; otherwise, and for jstat always, the tool must run as the runtime's
/// owner. When the file cannot be found or read or lacks a counter, jstat runs (blocking until it
/// ends, at most JStatTimeLimit per run), except for a runtime in another mount namespace, which
/// is then said once at error level. A stop request ends a running jstat at once (its process
/// group is asked to terminate, then killed 5 s later) and fails the reading. The first reading
/// and any that changes the source say at debug level where the figure comes from.
class CounterPolicy {
public:
    /// The record and the facilities must outlive this object; files is this machine's own tree,
    /// where jstat is looked for.
    CounterPolicy(std::string_view triggerName, std::string_view userKind, std::string_view what,
                  std::string_view missing, const processlocator::VarnProcess& varnProcess,
                  platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                  const platform::FileView& files);

    /// Returns where the file was found, for messages; empty while it is not open.
    [[nodiscard]] std::string FilePath() const { return file.Path(); }

protected:
    /// Reads the figure through fromFile or, failing that, the jstat runs of options through
    /// fromTables, by the rules above; stop (may be null) ends a running jstat. Returns the
    /// source, or nothing once the reason has been logged.
    [[nodiscard]] std::optional<CounterSource> read(
        const std::function<util::Result<void>(const PerfData&)>& fromFile,
        const std::vector<std::string_view>& options,
        const std::function<util::Result<void>(const std::vector<JStatTable>&)>& fromTables,
        platform::StopRequests* stop);

private:
    enum class Announced { None, File, JStat, Unavailable };

    std::string_view triggerName;
    std::string_view userKind;
    std::string_view what;
    std::string_view missing;
    const processlocator::VarnProcess& process;
    platform::ProcessFacts& facts;
    platform::CommandRunner& runner;
    const platform::FileView& files;
    PerfDataSource file;
    Announced announced = Announced::None;
};

/// Reads one figure of type T per call by CounterPolicy's rules.
template <typename T>
class RuntimeCounters final : public CounterPolicy {
public:
    RuntimeCounters(CounterRecipe<T> counterRecipe, const processlocator::VarnProcess& varnProcess,
                    platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                    const platform::FileView& ownTree)
        : CounterPolicy(counterRecipe.TriggerName, counterRecipe.UserKind, counterRecipe.What,
                        counterRecipe.Missing, varnProcess, processFacts, commandRunner, ownTree),
          recipe(std::move(counterRecipe)) {}

    /// Returns the figure, or nothing once the reason it cannot be had has been logged at error
    /// level (a failed or stopped jstat run, a table without the column, another user's
    /// runtime). stop, when set, ends a running jstat at once.
    [[nodiscard]] std::optional<CounterReading<T>> Read(platform::StopRequests* stop = nullptr) {
        T value{};
        const auto source = read(
            [&](const PerfData& data) -> util::Result<void> {
                auto figure = recipe.FromFile(data);
                if (!figure) {
                    return tl::unexpected(figure.error());
                }
                value = std::move(*figure);
                return {};
            },
            recipe.JStatOptions,
            [&](const std::vector<JStatTable>& tables) -> util::Result<void> {
                auto figure = recipe.FromTables(tables);
                if (!figure) {
                    return tl::unexpected(figure.error());
                }
                value = std::move(*figure);
                return {};
            },
            stop);
        if (!source) {
            return std::nullopt;
        }
        return CounterReading<T>{std::move(value), *source};
    }

private:
    CounterRecipe<T> recipe;
};

/// Returns the value of a counter that must be there and not negative; fails naming it.
[[nodiscard]] util::Result<std::int64_t> RequiredCounter(const PerfData& data,
                                                         std::string_view name);

/// Returns a jstat column that must be there; fails naming it and the option.
[[nodiscard]] util::Result<double> RequiredColumn(const JStatTable& table, std::string_view option,
                                                  const std::string& name);

}  // namespace trevlin::watcher::triggers::jvm
