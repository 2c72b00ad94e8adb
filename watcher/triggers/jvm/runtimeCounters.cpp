// The two sources of the gc and metaspace figures and the choice between them.
#include "watcher/triggers/jvm/runtimeCounters.hpp"

#include <fmt/format.h>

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

RuntimeCounters::RuntimeCounters(CounterRecipe counterRecipe,
                                 const processlocator::VarnProcess& varnProcess,
                                 platform::ProcessFacts& processFacts,
                                 platform::CommandRunner& commandRunner,
                                 const platform::FileView& ownTree)
    : recipe(std::move(counterRecipe)),
      process(varnProcess),
      facts(processFacts),
      runner(commandRunner),
      files(ownTree),
      file(processFacts) {}

std::optional<CounterReading> RuntimeCounters::Read() {
    // The superuser reads any runtime's file; anyone else, and jstat in any case, needs to be
    // the runtime's own user.
    const bool superuser = facts.Superuser();
    if (!superuser && !runsAsOwner(facts, process.Owner, recipe.UserKind)) {
        return std::nullopt;
    }
    const auto fromFile = file.Take(process.Pid, recipe.FromFile);
    if (fromFile) {
        if (announced != Announced::File) {
            log::Debug("{} PID {} reads {} from {}", recipe.TriggerName, process.Pid, recipe.What,
                       file.Path());
            announced = Announced::File;
        }
        return CounterReading{*fromFile, CounterSource::File};
    }
    if (process.OtherMountNamespace) {
        // The jstat at the JDK home's path would be the container's own program, run here with
        // this tool's rights, or whatever this machine happens to hold at that path.
        if (announced != Announced::Unavailable) {
            log::Error(
                "{} PID {} has no {}: {}; jstat is not run for a runtime in another mount "
                "namespace",
                recipe.TriggerName, process.Pid, recipe.What, fromFile.error());
            announced = Announced::Unavailable;
        }
        return std::nullopt;
    }
    if (announced != Announced::JStat) {
        log::Debug("{} PID {} reads {} with jstat: {}", recipe.TriggerName, process.Pid,
                   recipe.What, fromFile.error());
        announced = Announced::JStat;
    }
    if (superuser && !runsAsOwner(facts, process.Owner, recipe.UserKind)) {
        return std::nullopt;
    }
    const auto output = executeJavaBinary(
        process, "jstat", {std::string(recipe.JStatOption), std::to_string(process.Pid)}, runner,
        files);
    auto value = output.and_then([&](const std::string& text) {
        return ParseJStat(recipe.JStatOption, text).and_then([&](const JStatTable& table) {
            return recipe.FromTable(table);
        });
    });
    if (!value) {
        log::Error("can't read {} of PID {}: {}", recipe.What, process.Pid, value.error());
        return std::nullopt;
    }
    return CounterReading{*value, CounterSource::JStat};
}

}  // namespace trevlin::watcher::triggers::jvm
