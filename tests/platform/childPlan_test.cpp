// The plan of a child, decided from a request and this process's facts without starting anything.
#include "platform/linux/childPlan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace trevlin::platform {
namespace {

// Checks what PlanChild decides about a child process by reading the fields of the plan it
// returns. Each case fills a RunRequest with what is wanted and a PlanContext with facts about the
// calling process, such as its effective uid and environment, so root's decisions can be tested
// without being root. A refusal comes back as an error whose Ending gives the kind. The search
// path and secret variable rules, whose effects also show in the plans, have tables of their own.
// FakeOpened supplies a recognisable handle in place of a really opened program.
class FakeOpened final : public OpenedProgram {
public:
    ProgramFile File() const override { return {1, 2}; }
    // Not a descriptor this test has opened: the plan only carries the number along, and the test
    // looks for it in OpenedHandle.
    int Handle() const override { return 42; }
};

// A name with a slash is taken as it stands and the search path is ignored, even for the relative
// bin/java. Other names give one candidate for each entry, in order. An empty entry gives the bare
// name, which means the current directory, and an unset path falls back to /bin and then /usr/bin.
TEST(CandidatePaths, AsExecvpWalksTheSearchPath) {
    const struct {
        std::string program;
        std::optional<std::string> searchPath;
        std::vector<std::string> candidates;
    } cases[] = {
        {"/opt/jdk/bin/java", "/usr/bin", {"/opt/jdk/bin/java"}},
        {"bin/java", "/usr/bin", {"bin/java"}},
        {"java", "/usr/local/bin:/usr/bin", {"/usr/local/bin/java", "/usr/bin/java"}},
        {"java", ":/usr/bin", {"java", "/usr/bin/java"}},  // an empty entry: here
        {"java", std::nullopt, {"/bin/java", "/usr/bin/java"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " on " + c.searchPath.value_or("(unset)"));
        EXPECT_EQ(CandidatePaths(c.program, c.searchPath), c.candidates);
    }
}

TEST(PlanChild, Requests) {
    const char* const inherited[] = {"PATH=/usr/bin", "SECRET=x", "LANG=C.UTF-8", nullptr};
    // Gives each block a fresh context that differs only in the effective uid. The environment
    // array is captured by reference and has to outlive the contexts made from it.
    const auto context = [&inherited](std::uint32_t euid) {
        PlanContext c;
        c.EffectiveUid = euid;
        c.Inherited = inherited;
        c.SearchPath = "/usr/bin";
        c.TargetHome = "/home/owner";
        return c;
    };
    const UserIdentity owner{1000, 1000, {27}};

    // Defaults: the program on the search path, the whole environment inherited unchanged.
    {
        RunRequest request{"sleep", {"sleep", "1"}};
        const auto plan = PlanChild(request, context(0));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->Candidates, (std::vector<std::string>{"/usr/bin/sleep"}));
        EXPECT_EQ(plan->Args, (std::vector<std::string>{"sleep", "1"}));
        // No value means the inherited environment is passed on as it is, which differs from a
        // list with no entries.
        EXPECT_FALSE(plan->Environment);
        EXPECT_FALSE(plan->SwitchIdentity);
        EXPECT_FALSE(plan->NewPidNamespace);
        EXPECT_FALSE(plan->EndWithParent);
        // -1 says that no opened file was given, so the program is to be found through Candidates.
        EXPECT_EQ(plan->OpenedHandle, -1);
    }
    // Changes to the environment replace and remove inherited variables.
    {
        // With no arguments given, the program's name becomes the only one, so the child still
        // gets an argv[0].
        RunRequest request{"env", {}};
        request.Environment = {{"SECRET", std::nullopt}, {"LANG", "C"}, {"NEW", "1"}};
        const auto plan = PlanChild(request, context(0));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->Args, (std::vector<std::string>{"env"}));
        // LANG is replaced where it stood, SECRET is dropped because its new value is nullopt, and
        // NEW goes at the end.
        EXPECT_EQ(plan->Environment,
                  (std::vector<std::string>{"PATH=/usr/bin", "LANG=C", "NEW=1"}));
    }
    // A version query of another user's runtime, as root: nothing inherited, its own file, its
    // identity, contained in a pid namespace of its own.
    {
        RunRequest request{"bin/java", {"bin/java", "-version"}, Capture::StandardErrorOnly};
        request.Opened = std::make_shared<FakeOpened>();
        request.Identity = owner;
        request.MinimalEnvironment = true;
        request.Environment = {{"EXTRA", "1"}};
        request.WorkingDirectory = "/";
        request.Umask = 077;
        request.Contained = true;
        const auto plan = PlanChild(request, context(0));
        ASSERT_TRUE(plan);
        // An already opened program is started through its handle. Candidates stay empty so that
        // no path is looked up again, which could lead to another file.
        EXPECT_TRUE(plan->Candidates.empty());
        EXPECT_EQ(plan->OpenedHandle, 42);
        // The minimal environment takes nothing from the inherited one: PATH is a fixed value, not
        // the context's search path, and LANG and SECRET are absent. The request's own variables
        // are still added, at the end.
        EXPECT_EQ(plan->Environment, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C",
                                                               "HOME=/home/owner", "EXTRA=1"}));
        EXPECT_TRUE(plan->SwitchIdentity);
        EXPECT_EQ(plan->Uid, 1000u);
        EXPECT_EQ(plan->Gid, 1000u);
        EXPECT_EQ(plan->Groups, (std::vector<std::uint32_t>{27}));
        EXPECT_EQ(plan->WorkingDirectory, "/");
        EXPECT_EQ(plan->Umask, 077u);
        EXPECT_TRUE(plan->NewPidNamespace);
        EXPECT_TRUE(plan->EndWithParent);
        // Follows from Capture::StandardErrorOnly in the request.
        EXPECT_TRUE(plan->DiscardStandardOutput);
    }
    // Not root: the own identity needs no switch and no namespace can be made; another user's
    // identity cannot be taken.
    {
        RunRequest request{"java", {"java", "-version"}};
        request.Identity = UserIdentity{1000, 1000, {}};
        request.Contained = true;
        request.MinimalEnvironment = true;
        PlanContext c = context(1000);
        // With no home known, HOME becomes "/" and is not left empty or out.
        c.TargetHome = "";
        const auto plan = PlanChild(request, c);
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->SwitchIdentity);
        EXPECT_FALSE(plan->NewPidNamespace);
        // Containment is only partly dropped without root: there is no pid namespace, but the
        // child is still tied to its parent's life.
        EXPECT_TRUE(plan->EndWithParent);
        EXPECT_EQ(plan->Environment,
                  (std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/"}));

        // The same request now asks for uid 1000 from a process running as 1001. It is refused
        // outright and not run under the caller's own identity.
        request.Identity = owner;
        const auto refused = PlanChild(request, context(1001));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Ending, RunEnding::NotPermitted);
    }
    // An empty program starts nothing.
    {
        const auto refused = PlanChild(RunRequest{"", {}}, context(0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Ending, RunEnding::NotStarted);
    }
}

// A program that serves another user's runtime, as root: that user's account, the inherited
// environment without our secrets and with the user's session variables, and a working directory
// the user may enter. Not root, or for our own user, nothing changes.
TEST(PlanChild, AsAnotherUser) {
    const char* const inherited[] = {"PATH=/usr/sbin:/usr/bin",
                                     "HOME=/root",
                                     "USER=root",
                                     "LOGNAME=root",
                                     "AWS_SECRET_ACCESS_KEY=s",
                                     "KEEP=1",
                                     "CREDENTIALS_DIRECTORY=/run/credentials/x",
                                     nullptr};
    const UserIdentity runtime{1000, 1000, {}};
    // Group 100 and the extra group 27 differ from the runtime's gid of 1000 on purpose, so the
    // cases show which source the ids came from: the account when it is known, otherwise the
    // runtime's own ids.
    const UserAccount account{{1000, 100, {100, 27}}, "varn", "/home/varn"};
    // ids and environment are compared only when switched is true. For a known account, root's
    // HOME, USER and LOGNAME are removed and the account's values added after the kept variables,
    // followed by the request's changes. For an unknown uid, HOME is "/" and USER and LOGNAME are
    // left out, so root's names do not reach the child.
    const struct {
        std::string name;
        std::uint32_t euid;
        std::optional<UserAccount> account;
        bool switched;
        UserIdentity ids;
        std::optional<std::vector<std::string>> environment;
    } cases[] = {
        {"root, a known account", 0, account, true, account.Identity,
         std::vector<std::string>{"PATH=/usr/sbin:/usr/bin", "KEEP=1", "HOME=/home/varn",
                                  "USER=varn", "LOGNAME=varn", "TREVLIN_PID=7"}},
        {"root, a uid the databases do not know", 0, std::nullopt, true, runtime,
         std::vector<std::string>{"PATH=/usr/sbin:/usr/bin", "KEEP=1", "HOME=/", "TREVLIN_PID=7"}},
        {"not root", 1001, account, false, UserIdentity{}, std::nullopt},
        {"the user itself", 1000, account, false, UserIdentity{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRequest request{"jcmd", {"jcmd", "7", "VM.version"}};
        request.AsUser = runtime;
        request.Environment = {{"TREVLIN_PID", "7"}};
        PlanContext context;
        context.EffectiveUid = c.euid;
        context.Inherited = inherited;
        context.Account = c.account;
        const auto plan = PlanChild(request, context);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->SwitchIdentity, c.switched);
        EXPECT_EQ(plan->RootWhenNotEnterable, c.switched);
        if (c.switched) {
            EXPECT_EQ((UserIdentity{plan->Uid, plan->Gid, plan->Groups}), c.ids);
            EXPECT_EQ(plan->Environment, c.environment);
        } else {
            // As for any program: the inherited environment with the request's changes.
            ASSERT_TRUE(plan->Environment);
            // Secrets are filtered only as part of a switch. A child that runs as the same user as
            // this process keeps even CREDENTIALS_DIRECTORY.
            EXPECT_NE(std::find(plan->Environment->begin(), plan->Environment->end(),
                                "CREDENTIALS_DIRECTORY=/run/credentials/x"),
                      plan->Environment->end());
            EXPECT_NE(std::find(plan->Environment->begin(), plan->Environment->end(), "HOME=/root"),
                      plan->Environment->end());
        }
    }
    // A working directory asked for is kept.
    RunRequest request{"jcmd", {"jcmd"}};
    request.AsUser = runtime;
    request.WorkingDirectory = "/srv";
    PlanContext context;
    context.Account = account;
    const auto plan = PlanChild(request, context);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->WorkingDirectory, "/srv");
    // The fallback to "/" is meant for an inherited directory; one that was asked for is not
    // silently exchanged.
    EXPECT_FALSE(plan->RootWhenNotEnterable);
}

// Matching ignores case, as db_password shows. AWS_ counts only at the start, so MYAWS_X stays,
// and it covers the whole family, including the harmless AWS_REGION. The letters KEY alone are not
// enough: MY_API_KEY goes but KEYBOARD stays. TREVLIN_PID has to stay because it is set for the
// child.
TEST(IsSecretVariable, DropsCredentialsAndSessionsKeepsTheRest) {
    const struct {
        std::string name;
        bool secret;
    } cases[] = {
        {"AWS_SECRET_ACCESS_KEY", true},
        {"AWS_PROFILE", true},
        {"AWS_REGION", true},
        {"CREDENTIALS_DIRECTORY", true},
        {"SSH_AUTH_SOCK", true},
        {"KRB5CCNAME", true},
        {"GITHUB_TOKEN", true},
        {"db_password", true},
        {"Vault_Secret_Id", true},
        {"MY_API_KEY", true},
        {"GPG_PASSPHRASE", true},
        {"XDG_RUNTIME_DIR", true},
        {"PATH", false},
        {"LANG", false},
        {"JAVA_HOME", false},
        {"TREVLIN_PID", false},
        {"NO_COLOR", false},
        {"MYAWS_X", false},
        {"KEYBOARD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSecretVariable(c.name), c.secret);
    }
}

}  // namespace
}  // namespace trevlin::platform
