// The environment of the programs a watch starts.
#include "watcher/watchContext.hpp"

#include <system_error>

namespace trevlin::watcher {

std::vector<platform::EnvironmentVariable> ContextEnvironment(
    const WatchContext& context, const std::optional<ActionFiring>& firing) {
    std::vector<platform::EnvironmentVariable> variables;
    if (context.Process != nullptr) {
        variables.push_back({"TREVLIN_PID", std::to_string(context.Process->Pid)});
        // The pid inside the runtime's own pid namespace (a container's), for tools run in there;
        // unknown is left unset rather than guessed.
        const std::int32_t nsPid = context.Process->NsPid;
        variables.push_back(
            {"TREVLIN_NSPID", nsPid > 0 ? std::optional(std::to_string(nsPid)) : std::nullopt});
    }
    variables.push_back({"TREVLIN_WORKDIR", context.WorkDir});
    variables.push_back({"TREVLIN_OCCURRENCE", std::to_string(context.Occurrence)});
    variables.push_back(
        {"TREVLIN_TRIGGER", firing ? std::optional(firing->Trigger) : std::nullopt});
    variables.push_back({"TREVLIN_REPORT", firing ? firing->Report : std::nullopt});
    variables.push_back(
        {"TREVLIN_RUN", firing ? std::optional(std::to_string(firing->Run)) : std::nullopt});
    return variables;
}

std::optional<std::int32_t> ProgramMountNamespace(const processlocator::VarnProcess* process) {
    if (process == nullptr || !process->OtherTmp || process->OtherPidNamespace) {
        return std::nullopt;
    }
    return process->Pid;
}

}  // namespace trevlin::watcher
