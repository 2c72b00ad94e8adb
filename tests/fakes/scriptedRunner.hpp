// A CommandRunner that starts nothing: it records each request and answers from a table keyed by
// the program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"

namespace trevlin::fakes {

class ScriptedRunner final : public platform::CommandRunner {
public:
    /// The answer for each program; a program not in the table fails to start.
    std::map<std::string, platform::RunOutcome> Outcomes;
    /// Every request, in the order received.
    std::vector<platform::RunRequest> Requests;

    platform::RunOutcome Run(const platform::RunRequest& request) override {
        Requests.push_back(request);
        const auto it = Outcomes.find(request.Program);
        if (it == Outcomes.end()) {
            return {"", util::Error{"starting " + request.Program +
                                    " failed: No such file or directory", 2}};
        }
        return it->second;
    }
};

}  // namespace trevlin::fakes
