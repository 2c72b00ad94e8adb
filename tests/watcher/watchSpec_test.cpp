// A watch built from its request and the process: the triggers bound to the process, the action's
// placeholders, the check period fitted to the time triggers, and the checks that refuse a watch
// that could never work.
#include "watcher/watchSpec.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"
#include "watcher/triggers/triggerCPU.hpp"
#include "watcher/triggers/triggerInterval.hpp"
#include "watcher/triggers/triggerScript.hpp"
#include "watcher/triggers/triggerThreads.hpp"

namespace trevlin::watcher {
namespace {

using test::LogCapture;

// Built against fakes: nothing here measures or runs anything.
class BuildWatchTest : public ::testing::Test {
protected:
    // The owner matters as well as the pid: triggers that need the runtime's own user compare it
    // with the running user.
    void SetUp() override {
        process.Pid = 4242;
        process.Owner = "varn";
    }

    /// The request with the triggers parsed from expressions.
    static WatchRequest requestOf(const std::vector<std::string>& expressions) {
        WatchRequest request{.Select = {.Pid = 4242}, .Action = "act"};
        for (const std::string& expression : expressions) {
            // The ASSERT macros return without a value and can't be used in a function that
            // returns a request, so a bad expression is reported here and then left out.
            auto spec = ParseTrigger(expression);
            EXPECT_TRUE(spec.has_value()) << expression;
            if (spec) {
                request.Triggers.push_back(*spec);
            }
        }
        return request;
    }

    // The triggers get the parts of the one fake platform, so a test that changes its user or
    // reads its clock sees what the triggers see.
    triggers::TriggerFacilities facilities() {
        return {fake.Processes, fake.Runner, fake.Clock, fake.Files};
    }

    // A fixed start of 18250 days after the epoch, 2019-12-20, keeps the times the same on each
    // run.
    fakes::FakePlatform fake{
        std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)}};
    // Lives as long as the fixture, because the built watch keeps its address in the script
    // triggers and the action.
    processlocator::VarnProcess process;
};

// Builds one trigger of each of four kinds, mixed on purpose, and checks that they keep the order
// of the request, since the indices below rely on it.
TEST_F(BuildWatchTest, FieldsComeFromTheRequestAndTheProcess) {
    WatchRequest request = requestOf({"thread<5", "script=check <PID>", "time=15", "CPU=80"});
    request.Action = "dump <PID> <WORKDIR>";
    request.WorkDir = "/tmp/out";
    request.Timeout = 7;
    auto spec = BuildWatch(request, process, facilities());
    ASSERT_TRUE(spec.has_value()) << spec.error().Message;
    ASSERT_EQ(spec->Triggers.size(), 4u);
    // A cast to a reference throws if the object has another class, so each of these casts also
    // checks the kind that was built.
    const auto& threads = dynamic_cast<const triggers::ThreadsTrigger&>(*spec->Triggers[0]);
    EXPECT_EQ(threads.Count, 5);
    EXPECT_EQ(threads.Operator, triggers::Comparison::Below);
    EXPECT_EQ(threads.Pid, 4242);
    const auto& script = dynamic_cast<const triggers::ScriptTrigger&>(*spec->Triggers[1]);
    // The script trigger still holds its placeholder after building, while the action below
    // already has the pid and the directory filled in.
    EXPECT_EQ(script.Script, "check <PID>");
    EXPECT_EQ(script.WorkDir, "/tmp/out");
    EXPECT_EQ(script.VarnProcess, &process);
    EXPECT_EQ(script.TimeLimit, std::chrono::seconds(7));
    const auto& interval = dynamic_cast<const triggers::IntervalTrigger&>(*spec->Triggers[2]);
    EXPECT_EQ(interval.Interval, std::chrono::seconds(15));
    // The interval starts at the clock's time when the watch is built; the fake clock hasn't moved
    // since.
    EXPECT_EQ(interval.StartTime, fake.Clock.Now());
    const auto& cpu = dynamic_cast<const triggers::CPUTrigger&>(*spec->Triggers[3]);
    // Building accepts an = that could never fire; CheckRequestCanWork is the step that refuses
    // it.
    EXPECT_EQ(cpu.Operator, triggers::Comparison::Equal);
    EXPECT_EQ(cpu.Percentage, 80);
    for (std::size_t i = 0; i < spec->Triggers.size(); ++i) {
        EXPECT_EQ(spec->Triggers[i]->ToArg(), TriggerArg(request.Triggers[i]));
    }

    EXPECT_EQ(spec->Action.Script, "dump 4242 /tmp/out");
    EXPECT_EQ(spec->Action.WorkDir, "/tmp/out");
    EXPECT_EQ(spec->Action.VarnProcess, &process);
    EXPECT_EQ(spec->Action.TimeLimit, std::chrono::seconds(7));
    // The time=15 trigger has lowered the period from its default of 30 seconds.
    EXPECT_EQ(spec->Request.CheckPeriod, 15);
    EXPECT_EQ(spec->Request.Triggers, request.Triggers);
}

// A time trigger shorter than the check period lowers it, one warning for each step down. The
// triggers are taken in order: 20 then 10 lowers the default of 30 twice, while 10 then 20 lowers
// it once. An interval of 30 equals the default and changes nothing. The warning quotes the
// expression as typed, hence TIME=10.
TEST_F(BuildWatchTest, ShorterTimeTriggerLowersTheCheckPeriod) {
    const struct {
        std::vector<std::string> expressions;
        std::int64_t period;
        std::vector<std::string> log;
    } cases[] = {
        {{"time=10"}, 10, {"WARN Check Period changed to 10 cause of trigger time=10"}},
        {{"time=30"}, 30, {}},
        {{"time=60", "cpu>80"}, 30, {}},
        {{"time=20", "TIME=10"},
         10,
         {"WARN Check Period changed to 20 cause of trigger time=20",
          "WARN Check Period changed to 10 cause of trigger TIME=10"}},
        {{"time=10", "time=20"}, 10, {"WARN Check Period changed to 10 cause of trigger time=10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.expressions));
        // Parsed before the capture begins, so the log holds only what BuildWatch says.
        const WatchRequest request = requestOf(c.expressions);
        LogCapture log;
        auto spec = BuildWatch(request, process, facilities());
        ASSERT_TRUE(spec.has_value());
        EXPECT_EQ(spec->Request.CheckPeriod, c.period);
        EXPECT_EQ(log.Entries(), c.log);
    }
}

// What can never work is refused before anything starts: a comparing kind with "=", and a kind
// that needs the runtime's own user when this tool is neither that user nor the superuser.
TEST_F(BuildWatchTest, RequestThatCanNeverWorkIsRefusedWithTheReason) {
    // The ending shared by the refusals for a foreign user. The message names the first trigger
    // that can't work: in cpu>1 with heap>90 it is heap>90, as the CPU trigger may measure any
    // user's process.
    const std::string otherUser =
        "can measure only a runtime of the user trevlin runs as (or run as root); process 4242 "
        "belongs to \"varn\", trevlin runs as \"tester\"";
    const struct {
        std::vector<std::string> expressions;
        bool superuser;
        std::optional<std::string> user;  // the running user; absent: cannot be told
        std::string refusal;              // empty: the request can work
    } cases[] = {
        {{"cpu>50", "time=5", "script=x", "cron=@daily"}, false, "tester", ""},
        {{"time=5", "cpu=50"},
         false,
         "varn",
         "the trigger cpu=50 compares with =: a cpu trigger fires only above (>) or below (<) its "
         "value"},
        {{"THREAD=3"},
         true,
         "root",
         "the trigger thread=3 compares with =: a thread trigger fires only above (>) or below (<) "
         "its value"},
        {{"time>5", "script>x"}, false, "tester", ""},
        {{"heap>90"}, false, "varn", ""},
        {{"heap>90"}, true, "root", ""},
        {{"cpu>1", "heap>90"}, false, "tester", "the trigger heap>90 " + otherUser},
        {{"conns<3"}, false, "tester", "the trigger conns<3 " + otherUser},
        {{"conns<3"},
         false,
         std::nullopt,
         "the trigger conns<3 needs the runtime's own user, and the running user can't be "
         "identified: CurrentUser: no user name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.expressions));
        // Both values are set for each case, as the fake is shared and would otherwise keep those
        // of the case before.
        fake.Processes.IsSuperuser = c.superuser;
        fake.Processes.User = c.user;
        // An = is refused even for the right user or root, since no right makes it fire. The
        // message uses the one written form, so THREAD=3 appears as thread=3. A time trigger is
        // stored with Equal but compares nothing, and passes.
        auto works = CheckRequestCanWork(requestOf(c.expressions), process, facilities());
        if (c.refusal.empty()) {
            EXPECT_TRUE(works.has_value()) << works.error().Message;
        } else {
            ASSERT_FALSE(works.has_value());
            EXPECT_EQ(works.error().Message, c.refusal);
        }
    }
}

}  // namespace
}  // namespace trevlin::watcher
