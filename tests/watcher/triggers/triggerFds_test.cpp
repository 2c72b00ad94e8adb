// The descriptors trigger: its comparison, user rule and failures on made counts, and the real
// sample runtime holding a known number of extra files open.
#include "watcher/triggers/triggerFds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"

namespace trevlin::watcher::triggers {
namespace {

// The defaults fit the fake facts, filed under 4242 and read as "tester"; the tests on a real
// runtime pass its own PID and owner.
processlocator::VarnProcess runtimeRecord(std::int32_t pid = 4242, std::string owner = "tester") {
    processlocator::VarnProcess p;
    p.Pid = pid;
    p.Owner = std::move(owner);
    return p;
}

TEST(DescriptorsTrigger, ComparesTheCountStrictly) {
    struct Case {
        std::string op;
        std::int64_t limit;
        std::int64_t count;
        bool fires;
    };
    // Each operator is tried at its limit and one step past it: 1000 > 1000 stays quiet, 1001
    // fires, and likewise 10 and 9 for Below.
    const Case cases[] = {
        {">", 1000, 1000, false},
        {">", 1000, 1001, true},
        {"<", 10, 9, true},
        {"<", 10, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("fds{}{} at {}", c.op, c.limit, c.count));
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Descriptors = c.count;
        const auto record = runtimeRecord();
        // The parse result is dereferenced unchecked, so the operators in the table must be ones
        // that ParseComparison accepts.
        DescriptorsTrigger trigger(c.limit, *ParseComparison(c.op), record, facts);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        // One check gives one debug line, whether or not it fires.
        EXPECT_EQ(log.Entries(),
                  std::vector<std::string>{fmt::format(
                      "DEBU FdsTrigger PID 4242 : fds {} limit {} {}", c.count, c.op, c.limit)});
        EXPECT_EQ(trigger.ToArg(), fmt::format("fds{}{}", c.op, c.limit));
    }
    // No count is set up here: the description is built from the PID, the operator and the limit
    // alone.
    fakes::FakeProcessFacts facts;
    const auto record = runtimeRecord();
    EXPECT_EQ(DescriptorsTrigger(1000, Comparison::Above, record, facts).ToString(),
              "When number of open file descriptors for PID 4242 is > 1000");
}

TEST(DescriptorsTrigger, RefusalsAndFailuresNeverFire) {
    struct Case {
        std::string name;
        Comparison op;
        std::string owner;
        bool superuser;
        // An empty value makes the fake's reading fail, which is not the same as a count of 0.
        std::optional<std::int64_t> count;
        int counted;  // DescriptorCount calls over two checks
        std::string logged;
    };
    // The call counts tell the cases apart. A wrong operator or owner is refused before counting,
    // so 0 calls; an unreadable count is tried again at each check, so 2.
    const std::vector<Case> cases = {
        {"equals", Comparison::Equal, "tester", false, 5, 0,
         "ERRO Operator = is not valid for fds trigger"},
        {"another user", Comparison::Below, "svc", false, 5, 0,
         "ERRO Fds trigger requires the same user of varn process to work. Try running trevlin "
         "with user `svc`"},
        {"unreadable", Comparison::Below, "tester", false, std::nullopt, 2,
         "ERRO can't count the open file descriptors of PID 4242: DescriptorCount: not readable "
         "for process 4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Descriptors = c.count;
        facts.IsSuperuser = c.superuser;
        const auto record = runtimeRecord(4242, c.owner);
        // With limit 100 a count of 5 would satisfy Below, so in the case of another user only the
        // refusal keeps the trigger from firing.
        DescriptorsTrigger trigger(100, c.op, record, facts);
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_EQ(facts.Calls["DescriptorCount"], c.counted);
        // Neither refusals nor failures are reported just once: two checks log the same line
        // twice.
        EXPECT_EQ(log.Entries(), std::vector<std::string>(2, c.logged));
    }
    // The superuser counts another user's descriptors.
    fakes::FakeProcessFacts facts;
    // 500 > 100 fires although the owner is "svc", since the superuser is exempt from the user
    // rule.
    facts.Processes[4242].Descriptors = 500;
    facts.IsSuperuser = true;
    const auto record = runtimeRecord(4242, "svc");
    EXPECT_TRUE(DescriptorsTrigger(100, Comparison::Above, record, facts).IsTriggered());
}

// An independent count to hold against DescriptorCount. The iterator leaves out the dot entries
// and throws if the directory cannot be opened, so the process must be alive.
std::int64_t listed(std::int32_t pid) {
    std::int64_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        ++n;
    }
    return n;
}

// The runtime holds 200 more descriptors than a plain one: the count equals the directory's, read
// around it, and the trigger fires around it.
TEST(DescriptorsOfARealRuntime, EqualsTheEntriesOfItsDescriptorDirectory) {
    test::SampleRuntimeOptions options;
    options.Files = 200;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    // Declared outside the loop because the last reading is judged after it.
    util::Result<std::int64_t> count;
    std::int64_t before = 0;
    // A live runtime may open or close files at any moment. A count is accepted when the listings
    // before and after it agree; if that does not happen in 20 attempts, the last one stands and
    // the comparison below decides.
    for (int attempt = 0; attempt < 20; ++attempt) {
        before = listed(runtime->Pid());
        count = facts.DescriptorCount(runtime->Pid());
        if (listed(runtime->Pid()) == before) {
            break;
        }
    }
    ASSERT_TRUE(count) << count.error().Message;
    EXPECT_EQ(*count, before);
    // The 200 extra files come on top of the descriptors the runtime holds anyway, so the count
    // must be strictly greater.
    EXPECT_GT(*count, 200);
    RecordProperty("descriptors", std::to_string(*count));

    // The owner is read from the running process, so the record describes the runtime as the
    // system sees it.
    const auto record = runtimeRecord(runtime->Pid(), facts.Owner(runtime->Pid()).value_or(""));
    struct Case {
        std::string op;
        std::int64_t limit;
        bool fires;
    };
    // The margin of 50 absorbs descriptors opened since the count was taken. With a count of 230,
    // for example, the limits are 200 and 280: >200 and <280 fire, >280 and <200 do not.
    const Case cases[] = {
        {">", 200, true}, {">", *count + 50, false}, {"<", *count + 50, true}, {"<", 200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("fds{}{}", c.op, c.limit));
        DescriptorsTrigger trigger(c.limit, *ParseComparison(c.op), record, facts);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

TEST(DescriptorsOfARealRuntime, AProcessThatIsGoneHasNoCount) {
    auto runtime = test::SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    // Copied while the runtime is up, because it is needed after the stop.
    const std::int32_t pid = runtime->Pid();
    runtime->Stop();
    platform::LinuxProcessFacts facts;
    const auto count = facts.DescriptorCount(pid);
    // A process that has ended gives an error and not a count of 0, which a Below limit would take
    // for a real reading.
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().Message,
              fmt::format("opening /proc/{}/fd failed: No such file or directory", pid));
}

}  // namespace
}  // namespace trevlin::watcher::triggers
