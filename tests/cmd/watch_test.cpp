// The watch command's options as they reach the watch: the request they fill, which its own
// arguments ask for again, the check period that every order of the options gives, and the watch
// built from them.
#include "cmd/watch.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <map>
#include <optional>
#include <set>

#include "cmd/root.hpp"
#include "cmd/watchArgs.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"
#include "watcher/triggers/triggerScript.hpp"
#include "watcher/watchPlan.hpp"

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

    /// The watch the parsed options ask for, built for the fixture's process.
    util::Result<watcher::WatchPlan> build(const std::pair<WatchOptions, GlobalOptions>& parsed) {
        auto request = RequestOf(parsed.first, parsed.second);
        if (!request) {
            return tl::unexpected(request.error());
        }
        return watcher::BuildWatch(*request, process, TriggerFacilitiesOf(fake.Platform));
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
        auto spec = build(*parsed);
        ASSERT_TRUE(spec.has_value()) << spec.error().Message;
        EXPECT_EQ(spec->Request.CheckPeriod, c.period);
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
    auto spec = build(*parsed);
    ASSERT_TRUE(spec.has_value()) << spec.error().Message;

    EXPECT_EQ(spec->Action.Script, "dump 4242 /data/out");
    EXPECT_EQ(spec->Action.WorkDir, "/data/out");
    EXPECT_EQ(spec->Action.VarnProcess, &process);
    EXPECT_EQ(spec->Action.TimeLimit, std::chrono::seconds(20));
    ASSERT_EQ(spec->Triggers.size(), 2U);
    const auto& script = dynamic_cast<const watcher::triggers::ScriptTrigger&>(*spec->Triggers[0]);
    EXPECT_EQ(script.WorkDir, "/data/out");
    EXPECT_EQ(script.TimeLimit, std::chrono::seconds(20));
    EXPECT_EQ(spec->Triggers[1]->ToArg(), "heap>90");
    EXPECT_EQ(spec->Request.CheckPeriod, 30);
    EXPECT_EQ(spec->Request.Occurrences, 3);
    EXPECT_EQ(spec->Request.Timeout, 20);
    EXPECT_EQ(spec->Request.HoldChecks, 2);
    EXPECT_EQ(spec->Request.Cooldown, 60);
    EXPECT_EQ(spec->Request.MinFreeMiB, 100);
    EXPECT_TRUE(spec->Request.Daemon);
    EXPECT_TRUE(spec->Request.Debug);
    EXPECT_EQ(spec->Request.WorkDir, "/data/out");

    auto bad = RequestOf({.Triggers = {"cpu>80", "bogus"}}, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Message.starts_with("trigger 'bogus' can't be parsed: "))
        << bad.error().Message;
}

// The request's arguments are the one inverse of the options: parsing them gives the same request
// again, whatever options the first command line set and in whatever order.
TEST_F(WatchOptionsTest, ReportBoundAndActionUser) {
    const struct {
        std::vector<std::string> more;
        std::uint64_t maxReport;
        bool actionAsRoot;
    } cases[] = {
        {{}, 256ULL << 20, false},
        {{"--max-report", "0"}, 0, false},
        {{"--max-report", "10K", "--action-user", "root"}, 10240, true},
        {{"--max-report", "3g"}, 3ULL << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.more));
        std::vector<std::string> line = {"-p", "4242", "-a", "dump", "-t", "cpu>80"};
        line.insert(line.end(), c.more.begin(), c.more.end());
        const auto parsed = parse(line);
        ASSERT_TRUE(parsed.has_value());
        const auto request = RequestOf(parsed->first, parsed->second);
        ASSERT_TRUE(request.has_value()) << request.error().Message;
        EXPECT_EQ(request->MaxReport, c.maxReport);
        EXPECT_EQ(request->ActionAsRoot, c.actionAsRoot);
    }
}

TEST_F(WatchOptionsTest, RequestArgumentsAskForTheSameRequest) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"-p", "4242", "-t", "cpu>80", "-a", "jcmd <PID> Thread.print"},
        {"-a", "echo <PID> <WORKDIR>", "-t", "time=60", "--occurrences=-1", "-p", "010", "-w",
         "/var/tmp/dumps dir"},
        {"-d", "-p", "4242", "-a", "dump", "-t", "CPU>+80,heap<90", "-t", "Thread=7", "-t",
         "conns>500", "-c", "10", "-t", "TIME>45"},
        {"-p", "4242", "-a", "dump", "-t", R"("cron=0,30 * * * * *")", "-t",
         R"("script=check ""a,b"" <PID> > out.txt")"},
        {"-p", "1", "-a", R"(a,b "c")", "-t", "script<x=y", "--timeout", "20", "--for", "3",
         "--cooldown", "60", "--min-free", "100", "--daemon", "-o", "0", "-w", "-"},
        {"--pid-file", "/run/varn/varn.pid", "-a", "jcmd <PID> Thread.print", "-t", "heap>90"},
        {"--follow", "-t", "cpu>80", "--match", "-jar app.jar --name \"x,y\"", "-a", "dump <PID>",
         "--history", "5", "--keep", "3"},
        {"--pid-file", "./ a.pid", "--follow", "--daemon", "-a", "dump", "-t", "time=60"},
        {"-p", "4242", "--post-mortem", "-a", "dump", "-t", "pressure>20,mem>60"},
        {"-p", "4242", "-a", "dump", "-t", "cpu>80", "--metrics", "/var/lib/node exporter/t.prom",
         "--heartbeat", "3600", "-o", "0"},
        {"-p", "1", "-a", "dump", "-t", "cpu>1", "--max-report", "1536", "--action-user", "root"},
        {"-p", "1", "-a", "dump", "-t", "cpu>1", "--max-report", "0"},
        {"-p", "1", "-a", "dump", "-t", "cpu>1", "--max-report", "2048k"},
        {"-p", "4242", "-a", "jcmd <PID> Thread.print", "-t", "threadcpu>50", "-t", "throttled<30",
         "--threads", "5", "--repeat", "3", "--gap", "0"},
        {"-p", "4242", "-a", "dump", "-t", "heap>90", "--upload", "s3://reports/fleet eu",
         "--upload-endpoint", "http://127.0.0.1:9000", "--upload-region", "eu-west-1",
         "--upload-path-style", "--daemon"},
        {"--upload", "s3://reports", "-p", "4242", "-a", "dump", "-t", "heap>90"},
    };
    for (const auto& line : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(line));
        const auto first = parse(line);
        ASSERT_TRUE(first.has_value());
        auto request = RequestOf(first->first, first->second);
        ASSERT_TRUE(request.has_value()) << request.error().Message;

        const std::vector<std::string> args = RequestArgs(*request);
        const auto second = parse(args);
        ASSERT_TRUE(second.has_value()) << ::testing::PrintToString(args);
        auto again = RequestOf(second->first, second->second);
        ASSERT_TRUE(again.has_value()) << again.error().Message;
        EXPECT_EQ(*again, *request);
        EXPECT_EQ(RequestArgs(*again), args);
    }
}

// Every option of the watch command that a watch runs with reaches a daemon copy: set alone (with
// a selector and the required options), it changes the request, and the request's arguments ask
// for the same request again. A new option that RequestArgs does not carry fails here.
TEST_F(WatchOptionsTest, EveryOptionOfTheCommandReachesTheCopy) {
    CLI::App app{"", "watch"};
    const CommandDefinition definition = WatchCommand();
    Command command(app, definition.Info);
    definition.SetUp(command);
    // Not part of a watch that a copy runs: the help, and a test run (which runs the action once
    // in the foreground and never hands anything on).
    const std::set<std::string> notCarried = {"help", "test"};
    // The selectors are exclusive: each option is tried beside each of them, and beside none.
    const std::vector<std::vector<std::string>> selectors = {
        {"--pid", "4242"}, {"--pid-file", "/run/x.pid"}, {}};
    const std::vector<std::string> required = {"-t", "cpu>80", "-a", "dump <PID>"};
    std::size_t walked = 0;
    for (const CLI::Option* option : app.get_options()) {
        const std::string name =
            option->get_lnames().empty() ? std::string() : option->get_lnames().front();
        if (name.empty() || notCarried.contains(name)) {
            continue;
        }
        SCOPED_TRACE(name);
        ++walked;
        std::vector<std::string> setting = {"--" + name};
        // A value that every option takes and none has by default: a whole number is also a
        // path, a text and an action.
        // Those whose values are words of their own get one they take.
        const std::map<std::string, std::string> words = {
            {"trigger", "heap>90"}, {"action-user", "root"}, {"upload", "s3://reports/x"}};
        if (option->get_expected_min() > 0) {
            const auto word = words.find(name);
            setting.push_back(word != words.end() ? word->second : "3");
        }
        bool tried = false;
        const bool selects =
            name == "pid" || name == "pid-file" || name == "match" || name == "unit";
        for (const auto& selector : selectors) {
            if (selects != selector.empty()) {
                continue;
            }
            std::vector<std::string> base = required;
            base.insert(base.end(), selector.begin(), selector.end());
            // The upload's settings need an upload.
            if (name.starts_with("upload-")) {
                base.insert(base.end(), {"--upload", "s3://reports"});
            }
            std::vector<std::string> line = base;
            line.insert(line.end(), setting.begin(), setting.end());
            const auto with = parse(line);
            if (!with) {
                continue;
            }
            auto request = RequestOf(with->first, with->second);
            ASSERT_TRUE(request.has_value()) << request.error().Message;
            // Without a selector the base alone is no command line; the option is one then.
            if (const auto without = parse(base)) {
                auto before = RequestOf(without->first, without->second);
                ASSERT_TRUE(before.has_value()) << before.error().Message;
                if (*request == *before) {
                    continue;
                }
            }
            tried = true;
            const std::vector<std::string> args = RequestArgs(*request);
            const auto copy = parse(args);
            ASSERT_TRUE(copy.has_value()) << ::testing::PrintToString(args);
            auto again = RequestOf(copy->first, copy->second);
            ASSERT_TRUE(again.has_value()) << again.error().Message;
            EXPECT_EQ(*again, *request) << ::testing::PrintToString(args);
            break;
        }
        EXPECT_TRUE(tried) << "--" << name << " could not be set so that the request changes";
    }
    EXPECT_GE(walked, 15u);
}

}  // namespace
}  // namespace trevlin::cmd
