// One figure of a Java runtime's counters for the gc and metaspace triggers, read the way the heap
// trigger reads its figures: from the runtime's performance-data file, kept open between checks,
// or, when there is none, from one run of the JDK's jstat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
struct CounterReading {
    double Value = 0;
    CounterSource Source = CounterSource::File;
};

/// How one figure is taken from each source.
struct CounterRecipe {
    /// Names the trigger in messages ("GCTrigger") and in the same-user message ("GC").
    std::string_view TriggerName;
    std::string_view UserKind;
    /// What the figure is, for messages ("the collector time").
    std::string_view What;
    /// Takes the figure from a parsed file; fails naming the counter it lacks.
    std::function<util::Result<double>(const PerfData&)> FromFile;
    /// The jstat option whose table holds the figure ("-gcutil"), and how it is taken from it.
    std::string_view JStatOption;
    std::function<util::Result<double>(const JStatTable&)> FromTable;
};

/// Reads one figure per call by the heap trigger's rules. Run by the superuser, the file is read
/// for a runtime of any user; otherwise, and for jstat always, the tool must run as the runtime's
/// owner. When the file cannot be found or read or lacks a counter, jstat runs (blocking until it
/// ends), except for a runtime in another mount namespace, which is then said once at error
/// level. The first reading and any that changes the source say at debug level where the figure
/// comes from.
class RuntimeCounters {
public:
    /// The record and the facilities must outlive this object; files is this machine's own tree,
    /// where jstat is looked for.
    RuntimeCounters(CounterRecipe recipe, const processlocator::VarnProcess& varnProcess,
                    platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                    const platform::FileView& files);

    /// Returns the figure, or nothing once the reason it cannot be had has been logged at error
    /// level (a failed jstat run, a table without the column, another user's runtime).
    [[nodiscard]] std::optional<CounterReading> Read();

private:
    enum class Announced { None, File, JStat, Unavailable };

    CounterRecipe recipe;
    const processlocator::VarnProcess& process;
    platform::ProcessFacts& facts;
    platform::CommandRunner& runner;
    const platform::FileView& files;
    PerfDataSource file;
    Announced announced = Announced::None;
};

/// Returns the value of a counter that must be there and not negative; fails naming it.
[[nodiscard]] util::Result<std::int64_t> RequiredCounter(const PerfData& data,
                                                         std::string_view name);

/// Returns a jstat column that must be there; fails naming it and the option.
[[nodiscard]] util::Result<double> RequiredColumn(const JStatTable& table, std::string_view option,
                                                  const std::string& name);

}  // namespace trevlin::watcher::triggers::jvm
