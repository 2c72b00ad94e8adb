// A CommandRunner that starts nothing: it records each request and answers from a table keyed by
// the program, and locates programs from another table. Like the real runner it may be called from
// several threads at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"

namespace trevlin::fakes {

class ScriptedRunner final : public platform::CommandRunner {
public:
    /// The answer for each program; a program not in the table fails to start. Set it before
    /// the runs.
    std::map<std::string, platform::RunOutcome> Outcomes;
    /// Every request, in the order received (calls made at the same time in either order). Read
    /// it when the runs have ended.
    std::vector<platform::RunRequest> Requests;
    /// The file each program word leads to; a word not in the table has none known.
    std::map<std::string, platform::ProgramFile> Files;

    platform::RunOutcome Run(const platform::RunRequest& request) override {
        {
            std::lock_guard lock(mutex);
            Requests.push_back(request);
        }
        const auto it = Outcomes.find(request.Program);
        if (it == Outcomes.end()) {
            return {"",
                    util::Error{
                        "starting " + request.Program + " failed: No such file or directory", 2}};
        }
        return it->second;
    }

    std::optional<platform::ProgramFile> Locate(const std::string& program) override {
        const auto it = Files.find(program);
        return it == Files.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::mutex mutex;
};

}  // namespace trevlin::fakes
