// The two sources of the runtime triggers' figures and the choice between them.
#include "watcher/triggers/jvm/runtimeCounters.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "util/log.hpp"
#include "watcher/triggers/sameUser.hpp"

namespace trevlin::watcher::triggers::jvm {

namespace log = util::log;

util::Result<std::int64_t> RequiredCounter(const PerfData& data, std::string_view name) {
    const auto value = data.Counter(name);
    if (!value) {
        return util::Fail(fmt::format("no counter {}", name));
    }
    // Values from another user's file are checked for sense before they decide anything.
    if (*value < 0) {
        return util::Fail(fmt::format("counter {} is negative ({})", name, *value));
    }
    return *value;
}

util::Result<double> RequiredColumn(const JStatTable& table, std::string_view option,
                                    const std::string& name) {
    const auto it = table.find(name);
    if (it == table.end()) {
        return util::Fail(fmt::format("jstat {} printed no column {}", option, name));
    }
    return it->second;
}

CounterPolicy::CounterPolicy(std::string_view name, std::string_view kind, std::string_view figure,
                             std::string_view absent,
                             const processlocator::VarnProcess& varnProcess,
                             platform::ProcessFacts& processFacts,
                             platform::CommandRunner& commandRunner,
                             const platform::FileView& ownTree)
    : triggerName(name),
      userKind(kind),
      what(figure),
      missing(absent.empty() ? figure : absent),
      process(varnProcess),
      facts(processFacts),
      runner(commandRunner),
      files(ownTree),
      file(processFacts) {}

std::optional<CounterSource> CounterPolicy::read(
    const std::function<util::Result<void>(const PerfData&)>& fromFile,
    const std::vector<std::string_view>& options,
    const std::function<util::Result<void>(const std::vector<JStatTable>&)>& fromTables,
    platform::StopRequests* stop) {
    // The superuser reads any runtime's file; anyone else, and jstat in any case, needs to be
    // the runtime's own user.
    const bool superuser = facts.Superuser();
    if (!superuser && !runsAsOwner(facts, process.Owner, userKind)) {
        return std::nullopt;
    }
    const auto taken = file.Take(process.Pid, fromFile);
    if (taken) {
        if (announced != Announced::File) {
            log::Debug("{} PID {} reads {} from {}", triggerName, process.Pid, what, file.Path());
            announced = Announced::File;
        }
        return CounterSource::File;
    }
    if (process.OtherMountNamespace) {
        // The jstat at the JDK home's path would be the container's own program, run here with
        // this tool's rights, or whatever this machine happens to hold at that path.
        if (announced != Announced::Unavailable) {
            log::Error(
                "{} PID {} has no {}: {}; jstat is not run for a runtime in another mount "
                "namespace",
                triggerName, process.Pid, missing, taken.error());
            announced = Announced::Unavailable;
        }
        return std::nullopt;
    }
    if (announced != Announced::JStat) {
        log::Debug("{} PID {} reads {} with jstat: {}", triggerName, process.Pid, what,
                   taken.error());
        announced = Announced::JStat;
    }
    if (superuser && !runsAsOwner(facts, process.Owner, userKind)) {
        return std::nullopt;
    }
    // Every run is made, so a failure of each is logged on every check; after a stop, none more.
    std::vector<JStatTable> tables;
    std::optional<util::Error> failure;
    for (const std::string_view option : options) {
        auto table = RunJStat(process, option, runner, files, stop);
        if (table) {
            tables.push_back(std::move(*table));
            continue;
        }
        if (!failure) {
            failure = table.error();
        }
        if (table.error().Errno == ECANCELED) {
            failure = table.error();
            break;
        }
    }
    if (!failure) {
        if (auto figure = fromTables(tables); !figure) {
            failure = figure.error();
        }
    }
    if (!failure) {
        return CounterSource::JStat;
    }
    if (failure->Errno == ECANCELED) {
        // The watch is ending; the stop is its business to say.
        log::Debug("{} PID {}: {}", triggerName, process.Pid, *failure);
    } else if (failure->Errno == ENOENT) {
        // A tool that is missing is the JDK home's business, said by discovery.
        log::Debug("can't read {} of PID {}: {}", what, process.Pid, *failure);
    } else {
        log::Error("can't read {} of PID {}: {}", what, process.Pid, *failure);
    }
    return std::nullopt;
}

}  // namespace trevlin::watcher::triggers::jvm
