// What the command runner starts for a request, decided before anything is started: the paths to
// try, the argument and environment texts, the identity, the directory and mask, and how the
// child is contained. Pure: every fact of this process it needs comes in as a value, so each
// request can be tested on a table without starting anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// The facts of this process that decide a plan.
struct PlanContext {
    std::uint32_t EffectiveUid = 0;
    /// The inherited environment as "NAME=value" texts, null-terminated; null: empty.
    const char* const* Inherited = nullptr;
    /// The value of PATH, absent when unset.
    std::optional<std::string> SearchPath;
    /// The home of the user the program runs as, for a minimal environment; empty: "/".
    std::string TargetHome;
    /// The account of the request's AsUser, as the databases give it; absent when the request
    /// has none or the databases do not know the uid.
    std::optional<UserAccount> Account;
};

/// Everything the child needs. The texts are owned here; the runner makes the pointer arrays
/// from them before it forks.
struct ChildPlan {
    /// The paths to try in order, as execvp would; empty when the program is started from its
    /// opened file.
    std::vector<std::string> Candidates;
    /// The handle of the opened program to start, or -1.
    int OpenedHandle = -1;
    /// The whole argument list, argument zero first.
    std::vector<std::string> Args;
    /// The whole environment as "NAME=value"; absent: the inherited one, unchanged.
    std::optional<std::vector<std::string>> Environment;
    // The child's steps run in the order of these fields. A step that needs this tool's rights,
    // such as entering another process's namespaces, belongs before the identity change, which
    // gives those rights up.
    /// The process whose mount namespace the child enters first, or absent.
    std::optional<std::int32_t> MountNamespaceOf;
    bool SwitchIdentity = false;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    std::vector<std::uint32_t> Groups;
    std::optional<std::string> WorkingDirectory;
    /// Without a WorkingDirectory: after the identity change, the child moves to "/" when the user
    /// it now is may not enter the directory it inherited.
    bool RootWhenNotEnterable = false;
    std::optional<unsigned> Umask;
    /// The child leads a new pid namespace (root only).
    bool NewPidNamespace = false;
    /// The child is killed when the thread that started it ends.
    bool EndWithParent = false;
    /// Standard output goes to /dev/null (only standard error is captured).
    bool DiscardStandardOutput = false;

    bool operator==(const ChildPlan&) const = default;
};

/// Why nothing may be started.
struct PlanRefusal {
    util::Error Error;
    RunEnding Ending = RunEnding::NotStarted;
};

/// Returns the plan for request in context, or why nothing is started: an empty program name
/// (NotStarted), another user's identity asked of a tool that is not root (NotPermitted). A
/// request's AsUser is followed only by a tool that is root, for another user: with the account
/// of context when it has one, else with AsUser's own ids.
[[nodiscard]] tl::expected<ChildPlan, PlanRefusal> PlanChild(const RunRequest& request,
                                                             const PlanContext& context);

/// Returns the paths execvp would try for program with the search path given (absent: glibc's
/// default "/bin:/usr/bin"): the program itself when it holds a "/", else each directory joined
/// with it, an empty entry meaning the program itself (the current directory).
[[nodiscard]] std::vector<std::string> CandidatePaths(const std::string& program,
                                                      const std::optional<std::string>& searchPath);

}  // namespace trevlin::platform
