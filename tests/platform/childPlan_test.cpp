// The plan of a child, decided from a request and this process's facts without starting anything.
#include "platform/linux/childPlan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevlin::platform {
namespace {

class FakeOpened final : public OpenedProgram {
public:
    ProgramFile File() const override { return {1, 2}; }
    int Handle() const override { return 42; }
};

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
        EXPECT_FALSE(plan->Environment);
        EXPECT_FALSE(plan->SwitchIdentity);
        EXPECT_FALSE(plan->NewPidNamespace);
        EXPECT_FALSE(plan->EndWithParent);
        EXPECT_EQ(plan->OpenedHandle, -1);
    }
    // Changes to the environment replace and remove inherited variables.
    {
        RunRequest request{"env", {}};
        request.Environment = {{"SECRET", std::nullopt}, {"LANG", "C"}, {"NEW", "1"}};
        const auto plan = PlanChild(request, context(0));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->Args, (std::vector<std::string>{"env"}));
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
        EXPECT_TRUE(plan->Candidates.empty());
        EXPECT_EQ(plan->OpenedHandle, 42);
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
        c.TargetHome = "";
        const auto plan = PlanChild(request, c);
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->SwitchIdentity);
        EXPECT_FALSE(plan->NewPidNamespace);
        EXPECT_TRUE(plan->EndWithParent);
        EXPECT_EQ(plan->Environment,
                  (std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/"}));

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

}  // namespace
}  // namespace trevlin::platform
