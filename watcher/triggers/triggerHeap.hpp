// The heap trigger (heap>N or heap<N, N in percent of the maximum Java heap). The heap figures
// come from the runtime's performance-data file, read directly, or, when there is none, from two
// runs of the JDK's jstat per check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/jvm/jstat.hpp"
#include "watcher/triggers/jvm/perfData.hpp"
#include "watcher/triggers/jvm/runtimeCounters.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Returns the columns the heap check uses (NGCMN, NGCMX, OGCMN, OGCMX, EU, OU) from the
/// counters behind them, each value the one jstat's printed figure reads back as, so the check
/// computes the same figure from either source. Fails naming the first counter the file lacks.
[[nodiscard]] util::Result<jvm::JStatTable> HeapColumns(const jvm::PerfData& data);

/// Fires when the used share of the Java heap (eden plus old generation, over the maximum heap)
/// is strictly above (">") or below ("<") the limit. Equal, a failed reading or a ratio that is not
/// a number never fires; Equal logs so at every check.
///
/// Sources, user rules, time limits and the stop are jvm::CounterPolicy's: the runtime's
/// performance-data file, or two jstat runs per check (-gccapacity and -gc).
class HeapTrigger final : public Trigger {
public:
    /// The record and the facilities must outlive the trigger; files is this machine's own tree,
    /// where jstat is looked for.
    HeapTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                const processlocator::VarnProcess& varnProcess,
                platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                const platform::FileView& files);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "heap>90".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When heap size (17.0.9) for PID 4242 is > 90%".
    [[nodiscard]] std::string ToString() const override;
    /// Keeps context, whose stop requests end a running jstat.
    [[nodiscard]] util::Result<void> Prepare(const WatchContext& context) override;
    /// Returns the used share of the last check ("91.2%") and the limit; a ratio that is not a
    /// number (an empty table) is no figure.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    /// Returns the maximum heap in kilobytes; fails with getJStat's error when jstat gives no
    /// table. For region-based collectors, whose generations each report the whole heap as their
    /// maximum, it is that shared maximum; otherwise the sum of both generations' maxima.
    [[nodiscard]] util::Result<double> getHeapMaxsize();
    /// Returns the used eden plus old generation in kilobytes; fails as getHeapMaxsize does.
    [[nodiscard]] util::Result<double> getHeapUsed();
    /// Runs jstat with the option and the process id and parses its output.
    [[nodiscard]] util::Result<jvm::JStatTable> getJStat(std::string_view option);

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;
    const processlocator::VarnProcess& VarnProcess;

private:
    std::optional<Reading> last;
    platform::CommandRunner& runner;
    const platform::FileView& files;
    /// The heap check's columns (HeapColumns' names), from either source.
    jvm::RuntimeCounters<jvm::JStatTable> counters;
    const WatchContext* context = nullptr;
};

}  // namespace trevlin::watcher::triggers
