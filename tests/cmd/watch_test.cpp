// The watch command's options as they reach the watch: the check period that every order of the
// options gives, and the WatchSpec built from them.
#include "cmd/watch.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/root.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"
#include "watcher/triggerScript.hpp"

namespace trevlin::cmd {
namespace {

using test::LogCapture;
using test::StdoutCapture;

class WatchOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { process.Pid = 4242; }

    /// Parses `trevlin watch <args>` and returns the options doWatch would receive, with the
    /// invocation's global options; empty when the command line was rejected.
    std::optional<std::pair<WatchOptions, GlobalOptions>> parse(std::vector<std::string> args) {
        args.insert(args.begin(), {"trevlin", "watch", "--script"});
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        std::optional<std::pair<WatchOptions, GlobalOptions>> received;
        const CommandDefinition recorder = WatchCommand(
            [&received](Platform&, const Invocation& invocation, const WatchOptions& options) {
                received.emplace(options, invocation.Globals);
                return 0;
            });
        StdoutCapture quiet;
        if (Execute("1.1.0", static_cast<int>(argv.size()), argv.data(), fake.Platform,
                    {recorder}) != 0) {
            return std::nullopt;
        }
        return received;
    }

    fakes::FakePlatform fake;
    processlocator::VarnProcess process;
};

// Where --checkperiod stands among the options plays no part: it is read whole before any trigger,
// and each time trigger shorter than the period so far lowers it, in the order of the triggers.
TEST_F(WatchOptionsTest, CheckPeriodIsTheSameForEveryOrderOfTheOptions) {
    const struct {
        std::vector<std::string> args;
        std::int64_t period;
        std::vector<std::string> log;
    } cases[] = {
        {{"-t", "time=5", "-c", "30"},
         5,
         {"WARN Check Period changed to 5 cause of trigger time=5"}},
        {{"-c", "30", "-t", "time=5"},
         5,
         {"WARN Check Period changed to 5 cause of trigger time=5"}},
        {{"-t", "time=5"}, 5, {"WARN Check Period changed to 5 cause of trigger time=5"}},
        {{"-c", "2", "-t", "time=5"}, 2, {}},
        {{"-t", "time=5", "-c", "2"}, 2, {}},
        {{"-c", "5", "-t", "time=5"}, 5, {}},
        {{"-c", "9", "-t", "time=5", "-c", "3"}, 3, {}},
        {{"-c", "3", "-t", "time=5", "-c", "9"},
         5,
         {"WARN Check Period changed to 5 cause of trigger time=5"}},
        {{"-t", "time=20", "-c", "60", "-t", "TIME=10"},
         10,
         {"WARN Check Period changed to 20 cause of trigger time=20",
          "WARN Check Period changed to 10 cause of trigger TIME=10"}},
        {{"-t", "time=10,time=20", "-c", "60"},
         10,
         {"WARN Check Period changed to 10 cause of trigger time=10"}},
        {{"-t", "cpu>80", "-t", "cron=0 * * * * *", "-c", "45"}, 45, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", "4242", "-a", "act"});
        const auto parsed = parse(args);
        ASSERT_TRUE(parsed.has_value());
        LogCapture log;
        auto spec = WatchSpecOf(fake.Platform, parsed->first, parsed->second, process);
        ASSERT_TRUE(spec.has_value()) << spec.error().Message;
        EXPECT_EQ(spec->CheckPeriod, c.period);
        EXPECT_EQ(log.Entries(), c.log);
    }
}

TEST_F(WatchOptionsTest, SpecCarriesTheOptionsToTheWatch) {
    const auto parsed = parse({"-d",
                               "-p",
                               "4242",
                               "-a",
                               "dump <PID> <WORKDIR>",
                               "-w",
                               "/data/out",
                               "-t",
                               "script=check <PID>",
                               "-t",
                               "heap>90",
                               "-o",
                               "3",
                               "--timeout",
                               "20",
                               "--for",
                               "2",
                               "--cooldown",
                               "60",
                               "--min-free",
                               "100",
                               "--daemon"});
    ASSERT_TRUE(parsed.has_value());
    auto spec = WatchSpecOf(fake.Platform, parsed->first, parsed->second, process);
    ASSERT_TRUE(spec.has_value()) << spec.error().Message;

    EXPECT_EQ(spec->Action.Script, "dump 4242 /data/out");
    EXPECT_EQ(spec->Action.WorkDir, "/data/out");
    EXPECT_EQ(spec->Action.VarnProcess, &process);
    EXPECT_EQ(spec->Action.TimeLimit, std::chrono::seconds(20));
    ASSERT_EQ(spec->Triggers.size(), 2U);
    const auto& script = dynamic_cast<const watcher::ScriptTrigger&>(*spec->Triggers[0]);
    EXPECT_EQ(script.WorkDir, "/data/out");
    EXPECT_EQ(script.TimeLimit, std::chrono::seconds(20));
    EXPECT_EQ(spec->Triggers[1]->ToArg(), "heap>90");
    EXPECT_EQ(spec->CheckPeriod, 30);
    EXPECT_EQ(spec->Recurrences, 3);
    EXPECT_EQ(spec->Timeout, 20);
    EXPECT_EQ(spec->HoldChecks, 2);
    EXPECT_EQ(spec->Cooldown, 60);
    EXPECT_EQ(spec->MinFreeMiB, 100);
    EXPECT_TRUE(spec->Daemon);
    EXPECT_TRUE(spec->Debug);
    EXPECT_EQ(spec->WorkDir, "/data/out");

    auto bad = WatchSpecOf(fake.Platform, {.Triggers = {"cpu>80", "bogus"}}, {}, process);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message, "trigger 'bogus' can't be parsed");
}

}  // namespace
}  // namespace trevlin::cmd
