/*
 * Runs whole command lines through Execute and checks what the parser hands to a command or prints
 * when it refuses. The fixture pairs the real watch options with a small command that has none,
 * and both run functions only record the invocation and the options they receive. A line that
 * cannot be parsed ends before the pre-run hook, while a missing required option is noticed after
 * it, so the tests tell the two apart by the log and by the empty line the hook prints. Recorded
 * invocations stay until a test resets them, whereas the recorded options are cleared on each run.
 */
#include "cmd/root.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/options.hpp"
#include "cmd/watch.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"

namespace trevlin::cmd {
namespace {

using test::LogCapture;
using test::LogLines;
using test::StdoutCapture;
using util::log::Level;

// Runs a command line in this process against the real watch options and a pids-like command
// without options, recording what reaches the run function.
class ExecuteTest : public ::testing::Test {
protected:
    // Returns the exit status and leaves the printed text in out. It clears options but not ran,
    // so a test that must prove whether a command ran has to reset ran before the call.
    int execute(std::vector<std::string> args) {
        args.insert(args.begin(), "trevlin");
        // The pointers refer to the strings inside args, so the program name has to be inserted
        // first: a later insertion would move the strings and leave the pointers dangling.
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        // Parsing, defaults and required options come from the real definition; only the work of
        // the command is replaced by this recorder.
        CommandDefinition watch = WatchCommand(
            [this](Platform&, const Invocation& invocation, const WatchOptions& given) {
                ran = invocation;
                options = given;
                return 0;
            });
        CommandDefinition plain{CommandInfo{"plain", "p", "A command without options", "", ""},
                                nullptr, [this](Platform&, const Invocation& invocation) {
                                    ran = invocation;
                                    return 0;
                                }};
        StdoutCapture capture;
        options.reset();
        const int status = Execute("1.1.0", static_cast<int>(argv.size()), argv.data(),
                                   fake.Platform, {watch, plain});
        out = capture.Text();
        return status;
    }

    // The commands under test never reach the platform.
    fakes::FakePlatform fake;
    std::optional<Invocation> ran;
    /// The options the watch command received; empty when another command ran.
    std::optional<WatchOptions> options;
    std::string out;
};

TEST_F(ExecuteTest, OptionValuesReachTheCommand) {
    // Joins both kinds of options so that one checker signature serves the watch cases and the
    // case that looks only at global options.
    struct Parsed {
        WatchOptions Watch;
        GlobalOptions Globals;
    };
    const std::vector<std::string> required{"-p", "1", "-a", "act"};
    // Integers follow their prefix: "010" is octal and gives 8, 0x7fffffff is the largest signed
    // 32-bit value, and an underscore may separate digits, so "-1_0" is -10. That value also shows
    // that a word starting with a dash is still taken as the value of the option before it.
    const struct {
        std::vector<std::string> args;
        std::function<void(const Parsed&)> check;
    } cases[] = {
        {{"watch", "-p", "010", "-t", "x", "-a", "act"},
         [](const Parsed& o) { EXPECT_EQ(o.Watch.Request.Select.Pid, 8); }},
        {{"w", "--pid=0x7fffffff", "-t", "x", "-a", "act"},
         [](const Parsed& o) { EXPECT_EQ(o.Watch.Request.Select.Pid, 2147483647); }},
        {{"watch", "-p", "-1_0", "-t", "x", "-a", "act"},
         [](const Parsed& o) { EXPECT_EQ(o.Watch.Request.Select.Pid, -10); }},
        {{"watch", "-t", "cpu>80,heap>90", "-p", "1", "-a", "act"},
         [](const Parsed& o) {
             // One value with a comma becomes two triggers, in the order written.
             EXPECT_EQ(o.Watch.Triggers, (std::vector<std::string>{"cpu>80", "heap>90"}));
         }},
        {{"watch", "-t", "cpu>80", "-t", "", "--trigger=heap>90", "-p", "1", "-a", "act"},
         [](const Parsed& o) {
             // Repeated options add to the list whether short or long, and the empty value in the
             // middle adds no element.
             EXPECT_EQ(o.Watch.Triggers, (std::vector<std::string>{"cpu>80", "heap>90"}));
         }},
        {{"watch", "-t", R"("cron=0,30 * * * *",time=60)", "-p", "1", "-a", "act"},
         [](const Parsed& o) {
             // The value is split like a line of CSV: the quotes protect the comma in "0,30" and
             // are then removed, so only the comma before "time" separates.
             EXPECT_EQ(o.Watch.Triggers,
                       (std::vector<std::string>{"cron=0,30 * * * *", "time=60"}));
         }},
        {{"watch", "-p", "1", "-t", "x", "-a", "echo <PID> <WORKDIR>", "-w", "/tmp/out"},
         [](const Parsed& o) {
             EXPECT_EQ(o.Watch.Request.Action, "echo <PID> <WORKDIR>");
             EXPECT_EQ(o.Watch.Request.WorkDir, "/tmp/out");
         }},
        // The longest period a clock reading leaves room for.
        {{"watch", "-p", "1", "-t", "x", "-a", "act", "--occurrences=-1", "-c", "4611686018"},
         [](const Parsed& o) {
             EXPECT_EQ(o.Watch.Request.Occurrences, -1);
             EXPECT_EQ(o.Watch.Request.CheckPeriod, 4611686018);
         }},
        {{"watch", "-p", "1", "-t", "x", "-a", "act", "-o", "-1", "--daemon", "--test"},
         [](const Parsed& o) {
             // The separate form "-o -1" must read the same as "--occurrences=-1" in the case
             // before; the "-1" is not mistaken for an option.
             EXPECT_EQ(o.Watch.Request.Occurrences, -1);
             EXPECT_TRUE(o.Watch.Request.Daemon);
             EXPECT_TRUE(o.Watch.Test);
         }},
        {{"watch", "-p", "1", "-t", "x", "-a", "act"},
         [](const Parsed& o) {
             EXPECT_EQ(o.Watch.Request.CheckPeriod, 30);
             EXPECT_EQ(o.Watch.Request.Occurrences, 1);
             EXPECT_EQ(o.Watch.Request.WorkDir, ".");
             EXPECT_FALSE(o.Globals.Debug);
         }},
        {{"--prof", "any", "--script", "plain", "--prof=other"},
         [](const Parsed& o) {
             // For an option with a single value the last one wins. Global options are accepted
             // before the command name as well as after it.
             EXPECT_EQ(o.Globals.Prof, "other");
             EXPECT_TRUE(o.Globals.Script);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Without this reset the invocation of the previous case would satisfy the check below
        // even if no command ran now.
        ran.reset();
        EXPECT_EQ(execute(c.args), 0) << out;
        ASSERT_TRUE(ran.has_value());
        // The plain command has no options of its own: it sees the defaults.
        c.check(Parsed{options.value_or(WatchOptions{}), ran->Globals});
    }
}

// The option values belong to one run of the command line: a second run in the same process starts
// from the defaults again.
TEST_F(ExecuteTest, NoOptionValueOutlivesItsRun) {
    ASSERT_EQ(execute({"-d", "watch", "-p", "1", "-t", "time=5", "-a", "act", "-c", "5", "-w", "/x",
                       "--daemon", "--prof", "p"}),
              0);
    ASSERT_TRUE(options.has_value());
    // Shows that the first run really took a value other than the default; without that the checks
    // after the second run would prove nothing.
    EXPECT_EQ(options->Request.CheckPeriod, 5);
    ASSERT_EQ(execute({"watch", "-p", "2", "-t", "cpu>1", "-a", "other"}), 0);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->Request.CheckPeriod, 30);
    EXPECT_EQ(options->Request.WorkDir, ".");
    EXPECT_FALSE(options->Request.Daemon);
    // A list is where leftovers would show most easily: values appended to the earlier run's would
    // give "time=5" and then "cpu>1".
    EXPECT_EQ(options->Triggers, std::vector<std::string>{"cpu>1"});
    EXPECT_FALSE(ran->Globals.Debug);
    EXPECT_EQ(ran->Globals.Prof, "");
}

TEST_F(ExecuteTest, InvocationNamesTheCommandAndTheOptionsSetSortedByName) {
    LogCapture log;
    ASSERT_EQ(
        execute({"-d", "w", "-p", "4711", "-t", "cpu>80", "-t", "heap>90", "-a", "collect.cmd"}),
        0);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->Name, "watch");
    // Options appear under their long names and only if they were set, so defaults such as the
    // check period are absent. The alias "w" is reported as "watch", and the repeated trigger
    // becomes one bracketed list.
    EXPECT_EQ(ran->Options, (std::vector<OptionSetting>{{"action", "collect.cmd"},
                                                        {"debug", "true"},
                                                        {"pid", "4711"},
                                                        {"trigger", "[cpu>80,heap>90]"}}));

    ASSERT_EQ(execute({"plain", "extra", "--script", "-d", "more"}), 0);
    EXPECT_EQ(ran->Name, "plain");
    // Words that are no option are collected in order, even with options between them.
    EXPECT_EQ(ran->Args, (std::vector<std::string>{"extra", "more"}));
    EXPECT_EQ(ran->Options, (std::vector<OptionSetting>{{"debug", "true"}, {"script", "true"}}));

    ASSERT_EQ(execute({"watch", "-p", "010", "-t", R"("a,b",c)", "-a", "x", "--prof="}), 0);
    // Values are shown as parsed rather than as typed: "010" becomes 8, and a list element
    // containing a comma gets its quotes back. "--prof=" counts as set although its value is
    // empty.
    EXPECT_EQ(ran->Options,
              (std::vector<OptionSetting>{
                  {"action", "x"}, {"pid", "8"}, {"prof", ""}, {"trigger", R"(["a,b",c])"}}));

    // A value that looks like "--name=" stays as written, also after a group of short options
    // and after a value that spells an option.
    ASSERT_EQ(execute({"watch", "-p", "1", "-t", "--y=", "--action", "--x=", "-w", "--out="}), 0);
    EXPECT_EQ(ran->Args, std::vector<std::string>{});
    EXPECT_EQ(ran->Options,
              (std::vector<OptionSetting>{
                  {"action", "--x="}, {"pid", "1"}, {"trigger", "[--y=]"}, {"workdir", "--out="}}));
    // "-p1" carries its value attached. In "-dt" the d is a switch and the t takes the next word,
    // "--action=", as its value; likewise "-a" takes "-w". Neither word may be read as an option
    // of its own.
    ASSERT_EQ(execute({"watch", "-p1", "-dt", "--action=", "-a", "-w", "--prof="}), 0);
    EXPECT_EQ(ran->Args, std::vector<std::string>{});
    EXPECT_EQ(ran->Options, (std::vector<OptionSetting>{{"action", "-w"},
                                                        {"debug", "true"},
                                                        {"pid", "1"},
                                                        {"prof", ""},
                                                        {"trigger", "[--action=]"}}));
}

TEST_F(ExecuteTest, RejectedCommandLineEndsWithTheErrorAndRunsNothing) {
    // In the second case the bad "-p" is reported although a valid one follows, so a later value
    // does not hide an earlier error. 2147483648 is one above the largest accepted pid. The bare
    // quote in the trigger stands at column 13, counted from 1: seven characters for "script=",
    // five for "echo " and then the quote.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"watch", "-p", "abc", "-t", "x", "-a", "act"},
         R"(invalid argument "abc" for "-p, --pid" flag: parsing "abc": invalid syntax)"},
        {{"watch", "-p", "abc", "-p", "5", "-t", "x", "-a", "act"},
         R"(invalid argument "abc" for "-p, --pid" flag: parsing "abc": invalid syntax)"},
        {{"watch", "-p", "2147483648", "-t", "x", "-a", "act"},
         R"(invalid argument "2147483648" for "-p, --pid" flag: parsing "2147483648": value out of range)"},
        {{"watch", "-c", "1.5", "-p", "1", "-t", "x", "-a", "act"},
         R"(invalid argument "1.5" for "-c, --checkperiod" flag: parsing "1.5": invalid syntax)"},
        {{"watch", "-p", "1", "-t", R"(script=echo "x")", "-a", "act"},
         R"(invalid argument "script=echo "x"" for "-t, --trigger" flag: parse error on column 13: bare " in non-quoted-field)"},
        {{"bogus"}, R"(unknown command "bogus" for "trevlin")"},
        {{"watch", "--bogus", "-p", "1", "-t", "x", "-a", "act"},
         "The following argument was not expected: --bogus"},
        {{"plain", "-v"}, "The following argument was not expected: -v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ran.reset();
        LogCapture log;
        EXPECT_EQ(execute(c.args), 1);
        EXPECT_EQ(out, c.message + "\n");  // no pre-run hook, so no empty line before it
        EXPECT_FALSE(ran.has_value());
        // The hook would have logged at least the version, so an empty log shows that it was not
        // reached.
        EXPECT_EQ(log.Text(), "");
    }
}

TEST_F(ExecuteTest, RequiredOptionsAreCheckedAfterThePreRunHook) {
    LogCapture log;
    EXPECT_EQ(execute({"watch", "-d", "-t", "cpu>80"}), 1);
    // The leading newline comes from the hook, and both missing options are named in one message,
    // sorted by name.
    EXPECT_EQ(out, "\nrequired flag(s) \"action\", \"pid\" not set\n");
    // The hook's update offer has no service here, so it logs why at debug level and the current
    // version.
    EXPECT_EQ(log.Text(),
              LogLines({{Level::Debug, "Debug enabled."},
                        {Level::Debug,
                         "update check failed: can't create request to endpoint /assets/latest, "
                         "Bad scheme"},
                        {Level::Info, "Version 1.1.0"}}));
    EXPECT_FALSE(ran.has_value());
}

}  // namespace
}  // namespace trevlin::cmd
