// The check-period rule.
#include "watcher/watchSpec.hpp"

#include "util/log.hpp"

namespace trevlin::watcher {

std::int64_t FitCheckPeriod(std::int64_t period, const Trigger& trigger,
                            std::string_view expression) {
    const auto longest = trigger.LongestCheckPeriod();
    if (!longest || period <= longest->count()) {
        return period;
    }
    util::log::Warn("Check Period changed to {} cause of trigger {}", longest->count(), expression);
    return longest->count();
}

}  // namespace trevlin::watcher
