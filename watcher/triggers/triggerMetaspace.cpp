// The metaspace trigger's check and its figure.
#include "watcher/triggers/triggerMetaspace.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// Compares the metaspace in use, in MiB, with a threshold. The constructor hands RuntimeCounters a
// recipe with two ways to the figure, MetaspaceMiB for the runtime's counter file and a lambda for
// jstat's table, and both must yield the same unit. Prepare stores the watch context, and later
// checks pass its stop member to the read. A failed read counts as not fired and leaves no
// reading.
util::Result<double> MetaspaceMiB(const jvm::PerfData& data) {
    return jvm::RequiredCounter(data, "sun.gc.metaspace.used").map([](std::int64_t bytes) {
        return static_cast<double>(bytes) / 1048576.0;
    });
}

MetaspaceTrigger::MetaspaceTrigger(std::int64_t mebibytes, Comparison op,
                                   const processlocator::VarnProcess& varnProcess,
                                   platform::ProcessFacts& processFacts,
                                   platform::CommandRunner& commandRunner,
                                   const platform::FileView& files)
    : MiB(mebibytes),
      Operator(op),
      Pid(varnProcess.Pid),
      counters(
          jvm::CounterRecipe<double>{
              .TriggerName = "MetaspaceTrigger",
              .UserKind = "Metaspace",
              .What = "the metaspace in use",
              .FromFile = MetaspaceMiB,
              .JStatOptions = {"-gc"},
              .FromTables =
                  [](const std::vector<jvm::JStatTable>& tables) {
                      // The MU column is in KiB, so one division by 1024 matches the MiB of the
                      // file's figure: 262144 KiB becomes 256. The single -gc option is why the
                      // first table is the one read.
                      return jvm::RequiredColumn(tables.at(0), "-gc", "MU").map([](double kib) {
                          return kib / 1024.0;
                      });
                  },
          },
          varnProcess, processFacts, commandRunner, files) {}

bool MetaspaceTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for metaspace trigger", Symbol(Operator));
        return false;
    }
    // The context is null until Prepare has run; a check before that reads without a stop request
    // to heed.
    const auto reading = counters.Read(context != nullptr ? context->Stop : nullptr);
    if (!reading) {
        return false;
    }
    last = Reading{fmt::format("{:.1f} MiB", reading->Value), LimitText(Operator, MiB, " MiB"), {}};
    log::Debug("MetaspaceTrigger PID {} : metaspace {:f} MiB limit {} {} MiB", Pid, reading->Value,
               Symbol(Operator), MiB);
    // The unrounded value is compared, so 256.04 fires metaspace>256 although the reading shows
    // "256.0 MiB".
    return Holds(Operator, reading->Value, static_cast<double>(MiB));
}

util::Result<void> MetaspaceTrigger::Prepare(const WatchContext& watchContext) {
    // Only the address is kept, so the context must outlive every later check.
    context = &watchContext;
    return {};
}

std::string MetaspaceTrigger::ToArg() const {
    return fmt::format("metaspace{}{}", Symbol(Operator), MiB);
}

std::string MetaspaceTrigger::ToString() const {
    return fmt::format("When metaspace for PID {} is {} {} MiB", Pid, Symbol(Operator), MiB);
}

}  // namespace trevlin::watcher::triggers
