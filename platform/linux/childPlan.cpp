// The plan of a child: pure decisions over the request and this process's facts.
#include "platform/linux/childPlan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

/// The variables a program gets that inherits nothing of ours.
std::vector<std::string> minimalEnvironment(const std::string& home) {
    return {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + (home.empty() ? std::string("/") : home)};
}

/// Whether entry (NAME=value) holds one of the object store's settings or keys: they are this
/// tool's, for its uploads, and no program it starts gets them.
bool storeSetting(std::string_view entry) { return entry.starts_with("AWS_"); }

std::vector<std::string> inherited(const char* const* entries) {
    std::vector<std::string> out;
    for (const char* const* entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        if (!storeSetting(*entry)) {
            out.emplace_back(*entry);
        }
    }
    return out;
}

/// Whether entries hold a variable that inherited leaves out.
bool holdsStoreSetting(const char* const* entries) {
    for (const char* const* entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        if (storeSetting(*entry)) {
            return true;
        }
    }
    return false;
}

/// base less the variables that changes names, then the changes that have a value.
std::vector<std::string> applied(std::vector<std::string> base,
                                 const std::vector<EnvironmentVariable>& changes) {
    const auto named = [&changes](const std::string& entry) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        return std::any_of(changes.begin(), changes.end(),
                           [name](const EnvironmentVariable& v) { return v.Name == name; });
    };
    std::erase_if(base, named);
    for (const EnvironmentVariable& variable : changes) {
        if (variable.Value) {
            base.push_back(variable.Name + "=" + *variable.Value);
        }
    }
    return base;
}

}  // namespace

std::vector<std::string> CandidatePaths(const std::string& program,
                                        const std::optional<std::string>& searchPath) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    // glibc's default when PATH is unset.
    const std::string_view dirs = searchPath ? std::string_view(*searchPath) : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (const std::string& dir : util::Split(dirs, ":")) {
        // An empty entry is the current directory.
        out.push_back(dir.empty() ? program : dir + "/" + program);
    }
    return out;
}

tl::expected<ChildPlan, PlanRefusal> PlanChild(const RunRequest& request,
                                               const PlanContext& context) {
    if (request.Program.empty()) {
        return tl::unexpected(
            PlanRefusal{util::Error{"starting \"\" failed: empty program name", ENOENT}});
    }
    ChildPlan plan;
    if (request.Identity && request.Identity->Uid != context.EffectiveUid) {
        if (context.EffectiveUid != 0) {
            return tl::unexpected(PlanRefusal{
                util::Error{fmt::format("running {} as user {} failed: only root "
                                        "can run a program as another user",
                                        util::Quote(request.Program), request.Identity->Uid),
                            EPERM},
                RunEnding::NotPermitted});
        }
        plan.SwitchIdentity = true;
        plan.Uid = request.Identity->Uid;
        plan.Gid = request.Identity->Gid;
        plan.Groups = request.Identity->Groups;
    }
    if (request.Opened != nullptr) {
        plan.OpenedHandle = request.Opened->Handle();
    } else {
        plan.Candidates = CandidatePaths(request.Program, context.SearchPath);
    }
    plan.Args = request.Args.empty() ? std::vector<std::string>{request.Program} : request.Args;
    if (request.MinimalEnvironment) {
        plan.Environment = applied(minimalEnvironment(context.TargetHome), request.Environment);
    } else if (!request.Environment.empty() || holdsStoreSetting(context.Inherited)) {
        plan.Environment = applied(inherited(context.Inherited), request.Environment);
    }
    plan.WorkingDirectory = request.WorkingDirectory;
    plan.Umask = request.Umask;
    // Only root may make a pid namespace; anyone may ask to be killed with the parent.
    plan.NewPidNamespace = request.Contained && context.EffectiveUid == 0;
    plan.EndWithParent = request.Contained;
    plan.DiscardStandardOutput = request.Capture == Capture::StandardErrorOnly;
    return plan;
}

}  // namespace trevlin::platform
