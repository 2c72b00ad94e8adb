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
#include "watcher/triggers/jvm/perfDataSource.hpp"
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
/// Each check reads the runtime's performance-data file, kept open between checks; when there is
/// none or it cannot be read or lacks a counter, it starts jstat twice and blocks until both end.
/// The first check, and any that changes the source, says at debug level which one it uses. For
/// a runtime in another mount namespace (a container) jstat is never run: without the file the
/// check says so once at error level and does not fire.
/// Run by the superuser, the file source measures a runtime of any user; otherwise, and for
/// jstat always, the tool must run as the process's owner.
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
    enum class Source { None, File, JStat, Unavailable };

    platform::ProcessFacts& facts;
    std::optional<Reading> last;
    platform::CommandRunner& runner;
    const platform::FileView& files;
    jvm::PerfDataSource file;
    Source announced = Source::None;
    const WatchContext* context = nullptr;
};

}  // namespace trevlin::watcher::triggers
