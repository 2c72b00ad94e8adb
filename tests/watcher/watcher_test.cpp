// The watch loop driven by a scripted event source, with the real action, runner and files.
#include "watcher/watcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cmd/daemon.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/linux/events.hpp"
#include "platform/linux/files.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/fakes/recordingDaemonizer.hpp"
#include "tests/fakes/scriptedEvents.hpp"
#include "tests/fakes/scriptedRunner.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"
#include "watcher/triggers/triggerScript.hpp"

namespace trevlin::watcher {
namespace {

using namespace std::chrono_literals;
using fakes::RecordingDaemonizer;
using test::FatalExit;
using test::LogCapture;
using test::TempDir;

/// A WatchPlan that runs `true` with its reports in workDir, checking every second, until one
/// occurrence; without triggers.
WatchPlan trueSpec(platform::CommandRunner& runner, platform::Files& files,
                   const std::string& workDir) {
    // The limit of one ends a watch at its first action, so a test needs no scripted signal to
    // stop it. Tests that go on longer set Occurrences themselves; 0 or a negative number means no
    // limit.
    WatchPlan spec{.Request = {.CheckPeriod = 1, .Occurrences = 1},
                   .Action = Action(runner, files)};
    spec.Action.Script = "true";
    spec.Action.WorkDir = workDir;
    return spec;
}

/// Answers a fixed list of results (false once they run out) and counts how often it was asked.
class ScriptedTrigger final : public triggers::Trigger {
public:
    /// steps: what happens in the test's story when the trigger is asked for the check of that
    /// number (from 1).
    ScriptedTrigger(std::string triggerName, std::deque<bool> scriptedAnswers,
                    std::map<int, std::function<void()>> scriptedSteps = {})
        : name(std::move(triggerName)),
          answers(std::move(scriptedAnswers)),
          steps(std::move(scriptedSteps)) {}
    bool IsTriggered() override {
        // Counted first, so the steps are numbered from 1. The step of this check then runs before
        // the answer is taken: a step that erases the process has already done so when the watcher
        // gets the answer.
        ++Asked;
        if (const auto step = steps.find(Asked); step != steps.end()) {
            step->second();
        }
        // Reading the front of an empty deque is undefined, so a trigger without answers left
        // simply doesn't fire.
        if (answers.empty()) {
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Matches the TriggerSpec with Number 1 that addTrigger puts into the request, so the trigger
    // and the argument list agree on "a=1".
    std::string ToArg() const override { return name + "=1"; }
    std::string ToString() const override { return "When " + name; }
    std::optional<int> EventDescriptor() const override { return Descriptor; }
    void TakeEvent() override { ++Taken; }

    // Public, as the watcher owns the trigger while the test reads the count through a reference
    // it kept.
    int Asked = 0;
    /// The descriptor the loop is to wait on for this trigger, and how often it was ready.
    std::optional<int> Descriptor;
    // Counts the descriptor's events apart from Asked, so a test can tell an event that was taken
    // from a question that was put.
    int Taken = 0;

private:
    std::string name;
    std::deque<bool> answers;
    std::map<int, std::function<void()>> steps;
};

/// Keeps what the watch told it.
class RecordingObserver final : public CheckObserver {
public:
    void Checked(const WatchTally& tally,
                 const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) override {
        // Stored by value: each entry keeps the counts of its own moment. The first one comes
        // before any check, so index 0 has no checks in it.
        Told.push_back(tally);
        TriggerCount = triggers.size();
    }
    void Ended(const WatchTally& tally,
               const std::vector<std::unique_ptr<triggers::Trigger>>&) override {
        // The end is added to the same list, so the last entry is the final tally and Ends tells
        // how many such calls there were.
        Told.push_back(tally);
        ++Ends;
    }

    std::vector<WatchTally> Told;
    std::size_t TriggerCount = 0;
    int Ends = 0;
};

// Gives each test a watch of process 4242 in a directory of its own. Events and clock are
// scripted, so no test waits for a check period, while the action, the runner and the files are
// real. A test changes spec, adds triggers, scripts the events and calls start, which runs the
// whole watch before it returns. As spec is moved away then, later checks read the settings from
// watcher->Plan().
class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() {
        process.Pid = 4242;
        process.Owner = "varn";
        process.VarnVersion = "7.2.1";
        process.VarnHome = "/opt/varn";
        process.JavaSdkHome = "/opt/jdk";
        spec.Request.CheckPeriod = 5;
        // The directory stands in two places: the action writes its reports to its own, while the
        // request's is the one handed on in the arguments.
        spec.Request.WorkDir = dir.Path();
        spec.Action.VarnProcess = &process;
        // The watch looks up whether the pid still names its process. Without this entry it would
        // take the process as ended and stop before asking a trigger.
        processes.Processes[4242] = {};
    }

    ScriptedTrigger& addTrigger(std::string name, std::deque<bool> answers) {
        auto trigger = std::make_unique<ScriptedTrigger>(name, std::move(answers));
        // Stays good after both moves, of the pointer here and of the whole plan in start, as
        // neither moves the trigger object itself. It lasts as long as the watcher does.
        ScriptedTrigger& ref = *trigger;
        // The request holds the trigger as the command line gave it: it is what a copy receives.
        spec.Request.Triggers.push_back(TriggerSpec{.Kind = name, .Number = 1});
        spec.Triggers.push_back(std::move(trigger));
        return ref;
    }

    /// Builds the watcher of spec (which is used up) and starts it.
    VarnProcessWatcher& start() {
        // The watcher gets references to the fixture's own events, clock and facts, so tests can
        // read them after the watch has ended. The unique_ptr keeps the watcher, and with it the
        // triggers, alive until the fixture goes.
        watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                       clock, processes);
        watcher->Start();
        return *watcher;
    }

    std::set<std::string> reportFiles() const {
        // A directory is listed in no fixed order; the set sorts the names so that they can be
        // compared and the last one taken.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string report(int occurrence) const {
        // Reports are numbered from 0 with two digits, and the time is the fake clock's: report(0)
        // ends in watch_pid4242_00_20240131T235959UTC.txt. The name fits only while a test leaves
        // the clock alone.
        return dir.File(fmt::format("watch_pid4242_{:02d}_20240131T235959UTC.txt", occurrence));
    }

    TempDir dir;
    // With true the capture also takes debug lines, which the signal tests look for.
    LogCapture log{true};
    processlocator::VarnProcess process;
    platform::LinuxCommandRunner runner;
    platform::LinuxFiles files;
    fakes::ScriptedEvents events;
    RecordingDaemonizer daemonizer;
    // 2024-01-31T23:59:59Z
    fakes::FakeClock clock{std::chrono::system_clock::time_point(1706745599s)};
    // Members are made in the order they are declared, so this one has to come after the
    // daemonizer and the clock it is given.
    cmd::DaemonHandOver handOver{daemonizer, clock};
    fakes::FakeProcessFacts processes;
    WatchPlan spec = trueSpec(runner, files, dir.Path());
    // Declared last and so destroyed first, while the process, events, clock and facts it refers
    // to still exist.
    std::unique_ptr<VarnProcessWatcher> watcher;
};

// As root, whom the action serves is the watched runtime's user (the runner then runs it as that
// user), unless --action-user root asks otherwise, which is warned about; a runtime whose user
// cannot be told gets the overflow user, never root. Not root, nothing changes.
TEST_F(WatcherTest, TheActionServesTheRuntimesUserWhenTheToolIsRoot) {
    // The uid comes first; the last part is the list of further groups. The whole identity has to
    // reach the runner, not just the uid.
    const platform::UserIdentity varn{1001, 1002, {1003}};
    const struct {
        std::string name;
        bool root;
        bool actionAsRoot;
        std::optional<platform::UserIdentity> runtime;
        std::optional<platform::UserIdentity> asUser;
        std::string summary;
        bool warned;
    } cases[] = {
        {"root, the runtime's user", true, false, varn, varn,
         "INFO   Action and script triggers run as varn (uid 1001), the runtime's user", false},
        {"root, --action-user root", true, true, varn, std::nullopt,
         "INFO   Action and script triggers run as root (--action-user root)", true},
        {"root, a user that cannot be told", true, false, std::nullopt,
         platform::UserIdentity{65534, 65534, {}},
         "INFO   Action and script triggers run as uid 65534", false},
        {"not root", false, false, varn, std::nullopt,
         "INFO   Action and script triggers run as tester (this tool's user)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases write to the fixture's one log. Remembering its length keeps a line of an
        // earlier case from being found for this one.
        const auto from = static_cast<std::ptrdiff_t>(log.Entries().size());
        fakes::ScriptedRunner recording;
        // The scripted runner records the request instead of starting a program, so the test can
        // see which user was asked for without being root.
        recording.Outcomes["true"] = {};
        processes.IsSuperuser = c.root;
        processes.Processes[4242].Identity = c.runtime;
        WatchPlan each = trueSpec(recording, files, dir.Path());
        each.Action.VarnProcess = &process;
        each.Request.ActionAsRoot = c.actionAsRoot;
        // This plan is made by hand and not by addTrigger, so the spec in the request and the
        // trigger itself are both added here.
        each.Request.Triggers.push_back(TriggerSpec{.Kind = "a", .Number = 1});
        each.Triggers.push_back(std::make_unique<ScriptedTrigger>("a", std::deque<bool>{true}));
        events.Tick(1);
        VarnProcessWatcher watch(std::move(each), process, events, handOver, clock, processes);
        watch.Start();
        ASSERT_EQ(recording.Requests.size(), 1U);
        // No user in the request means that the action runs as the tool itself. That is expected
        // both without root and with --action-user root; the log line tells the two apart.
        EXPECT_EQ(recording.Requests[0].AsUser, c.asUser);
        const std::vector<std::string> entries(log.Entries().begin() + from, log.Entries().end());
        EXPECT_NE(std::find(entries.begin(), entries.end(), c.summary), entries.end());
        const bool warned =
            std::any_of(entries.begin(), entries.end(), [](const std::string& entry) {
                return entry.starts_with(
                    "WARN --action-user root: the action and script "
                    "triggers run as root");
            });
        EXPECT_EQ(warned, c.warned);
        // Each case would write the same name, as pid, number and time don't change. The names are
        // a copy, so removing files doesn't disturb the loop.
        for (const auto& name : reportFiles()) {
            std::filesystem::remove(dir.File(name));
        }
    }
}

// The second of two checks fires, and the limit of one then ends the watch. The comma in the name
// "b,c" shows that each trigger goes into a -t of its own with quotes round it, as an unquoted
// comma would split it.
TEST_F(WatcherTest, LogsSummaryThenRunsUntilFirstOccurrence) {
    addTrigger("a", {false, true});
    addTrigger("b,c", {});
    spec.Request.Debug = true;
    events.Tick(2);

    start();

    const std::string args = "[--occurrences 1 --checkperiod 5 --workdir " + dir.Path() +
                             " --pid 4242 --action true -d -t \"a=1\" -t \"b,c=1\"]";
    std::vector<std::string> infos;
    for (const std::string& entry : log.Entries()) {
        // Only the INFO lines are kept, so debug lines can change without breaking this test.
        // Their order is fixed: the summary, then the start, then the first firing.
        if (entry.starts_with("INFO")) {
            infos.push_back(entry);
        }
    }
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "INFO Process ID 4242 (owner user varn)",
                         "INFO   Varn version 7.2.1, home: /opt/varn",
                         "INFO   JDK home: /opt/jdk",
                         "INFO   Running user: tester",
                         "INFO   Check interval 5 seconds",
                         "INFO   Action: `true`",
                         "INFO   Action and script triggers run as tester (this tool's user)",
                         "INFO   Reports hold at most 256M of action output",
                         "INFO   Triggers:",
                         "INFO     When a",
                         "INFO     When b,c",
                         "INFO   Args: " + args,
                         "INFO Log times are seconds since " +
                             util::log::FormatUTCMillis(util::log::StartWallTime()),
                         "INFO Watching started.",
                         "INFO Condition meet `When a`. Executing `true`...",
                         "INFO Action output saved to " + report(0),
                     }));
    // The period reaches the event source in seconds as given, and the source is stopped once
    // although the watch ended by its limit and not by a signal.
    EXPECT_EQ(events.Period, 5s);
    EXPECT_EQ(events.Stops, 1);
    EXPECT_EQ(reportFiles(), std::set<std::string>{"watch_pid4242_00_20240131T235959UTC.txt"});
    EXPECT_TRUE(daemonizer.Launched.empty());
}

// Runs the loop with and without a limit. Reaching the limit ends the watch silently, while a
// signal logs its name and the number of executions. A child's exit also arrives as an event, but
// neither ends the watch nor leaves a line about a signal.
TEST_F(WatcherTest, CountsOccurrencesAndEndsByLimitOrSignal) {
    struct Case {
        const char* name;
        std::int64_t occurrences;
        std::function<void(fakes::ScriptedEvents&)> script;
        int reports;
        std::string stop;  // empty: ends silently at the limit
    };
    const Case cases[] = {
        {"limit of three", 3, [](auto& e) { e.Tick(3); }, 3, ""},
        {"no limit, interrupt", 0, [](auto& e) { e.Tick(2).Signal("interrupt"); }, 2, "interrupt"},
        {"child exit is not an end", -1,
         [](auto& e) { e.Tick().ChildExited().Tick().Signal("terminated"); }, 2, "terminated"},
        {"signal before any check", 1, [](auto& e) { e.Signal("hangup"); }, 0, "hangup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        LogCapture caseLog(true);
        fakes::ScriptedEvents caseEvents;
        c.script(caseEvents);
        WatchPlan caseSpec = trueSpec(runner, files, caseDir.Path());
        caseSpec.Request.Occurrences = c.occurrences;
        // Eight answers are more than any case has checks, so the number of reports depends on the
        // events and the limit alone.
        caseSpec.Triggers.push_back(
            std::make_unique<ScriptedTrigger>("t", std::deque<bool>(8, true)));
        VarnProcessWatcher w{std::move(caseSpec), process, caseEvents, handOver, clock, processes};

        w.Start();

        // Goes one number past the largest case, so a report too many is noticed: with a limit of
        // three, 00 to 02 must exist and 03 must not.
        for (int i = 0; i < 4; ++i) {
            const std::string name =
                caseDir.File(fmt::format("watch_pid4242_{:02d}_20240131T235959UTC.txt", i));
            EXPECT_EQ(std::filesystem::exists(name), i < c.reports) << name;
        }
        const std::string stopLine =
            fmt::format("INFO Stop watching PID 4242. Number of executions {}.", c.reports);
        EXPECT_EQ(caseLog.Has(stopLine), !c.stop.empty());
        EXPECT_EQ(caseLog.Has("DEBU " + c.stop + " signal received"), !c.stop.empty());
        EXPECT_FALSE(caseLog.Has("DEBU child exited signal received"));
        EXPECT_EQ(caseEvents.Stops, 1);
    }
}

// The triggers are asked in their order and the first that holds ends the check. At the first tick
// only "first" is asked; at the second it answers false, so "second" is asked and uses the first
// of its two answers. At most one action runs for each tick.
TEST_F(WatcherTest, FirstFiringTriggerWinsTheTick) {
    ScriptedTrigger& first = addTrigger("first", {true, false});
    ScriptedTrigger& second = addTrigger("second", {true, true});
    spec.Request.Occurrences = 2;
    events.Tick(2);

    start();

    EXPECT_EQ(first.Asked, 2);
    EXPECT_EQ(second.Asked, 1);  // not asked on the tick the first one fired
    EXPECT_TRUE(log.Has("INFO Condition meet `When first`. Executing `true`..."));
    EXPECT_TRUE(log.Has("INFO Condition meet `When second`. Executing `true`..."));
}

TEST_F(WatcherTest, FailingActionIsStillReportedAndCounted) {
    addTrigger("t", {true});
    // The script is written to a file, so the command line itself needs no quoting.
    spec.Action.Script = "sh " + dir.File("fail.sh");
    test::WriteFile(dir.File("fail.sh"), "echo half done; exit 3\n");
    events.Tick();

    start();

    // Read from the watcher's plan, because spec was moved away in start and no longer holds the
    // command.
    EXPECT_TRUE(log.Has("ERRO Can't execute configured action: " + watcher->Plan().Action.Script +
                        ", error: exit status 3"));
    const std::string content = test::ReadFile(report(0));
    EXPECT_TRUE(content.starts_with("+ VARN PROCESS "));
    // What the action printed before it failed is still saved after the header.
    EXPECT_TRUE(content.ends_with("\n\nhalf done\n"));
    EXPECT_EQ(events.Delivered, 1);  // the limit of one was reached by the failed run
}

/// Answers by calling a function, which may change the process table while the trigger is asked.
class FunctionTrigger final : public triggers::Trigger {
public:
    explicit FunctionTrigger(std::function<bool()> answer) : ask(std::move(answer)) {}
    bool IsTriggered() override {
        // The count goes up before the call, so a check in which the function changes the process
        // table is counted too.
        ++Asked;
        return ask();
    }
    std::string ToArg() const override { return "f=1"; }
    std::string ToString() const override { return "When f"; }

    int Asked = 0;

private:
    std::function<bool()> ask;
};

// Once the runtime has ended its pid can name any other process. The watch ends instead, after
// the report of an action already run, and never asks, runs or reports about the newcomer.
TEST_F(WatcherTest, EndsWhenThePidNoLongerNamesTheWatchedProcess) {
    using Facts = fakes::FakeProcessFacts;
    const auto ends = [](Facts& f) { f.Processes.erase(4242); };
    // A process is known by its pid and start time together. Here the pid stays in the table and
    // only the start time differs, as when the kernel gives a freed pid to a new process.
    const auto replaced = [](Facts& f) { f.Processes[4242].StartTime = 2; };
    // The entry stays but has no start time. The watch can't tell that it is still the same
    // process and has to treat it as ended.
    const auto becomesZombieOrUnreadable = [](Facts& f) { f.Processes[4242].StartTime.reset(); };
    struct Case {
        const char* name;
        std::function<void(Facts&)> beforeTheWatch;
        std::function<void(Facts&)> onFirstAsk;   // then answers true
        std::function<void(Facts&)> onSecondAsk;  // then answers false
        int asked;
        int reports;
    };
    const Case cases[] = {
        {"ended before the watch", ends, nullptr, nullptr, 0, 0},
        {"ended after the first report", nullptr, nullptr, ends, 2, 1},
        {"pid taken by another process", nullptr, nullptr, replaced, 2, 1},
        {"no start time any more", nullptr, nullptr, becomesZombieOrUnreadable, 2, 1},
        {"replaced while the triggers were asked", nullptr, replaced, nullptr, 1, 0},
    };
    // The last case changes the process during the very question that then answers true. It
    // expects one question and no report, so the watch has to look at the process again between
    // the firing and the action.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        LogCapture caseLog(true);
        Facts facts;
        facts.Processes[4242] = {};
        if (c.beforeTheWatch) {
            c.beforeTheWatch(facts);
        }
        fakes::ScriptedEvents caseEvents;
        caseEvents.Tick(3);
        WatchPlan caseSpec = trueSpec(runner, files, caseDir.Path());
        // Without a limit, only the change of the process can end the watch. Three ticks are one
        // more than the two questions expected at most, so a watch that went on asking would be
        // seen.
        caseSpec.Request.Occurrences = 0;
        int asks = 0;
        auto trigger = std::make_unique<FunctionTrigger>([&] {
            ++asks;
            // The first question applies onFirstAsk and fires, a later one applies onSecondAsk and
            // doesn't. That is how "ended after the first report" gets its report and is still
            // noticed afterwards.
            const auto& change = asks == 1 ? c.onFirstAsk : c.onSecondAsk;
            if (change) {
                change(facts);
            }
            return asks == 1;
        });
        FunctionTrigger& asked = *trigger;
        caseSpec.Triggers.push_back(std::move(trigger));
        VarnProcessWatcher w{std::move(caseSpec), process, caseEvents, handOver, clock, facts};

        w.Start();

        EXPECT_EQ(asked.Asked, c.asked);
        std::size_t reports = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(caseDir.Path())) {
            ++reports;
        }
        EXPECT_EQ(reports, static_cast<std::size_t>(c.reports));
        EXPECT_EQ(caseLog.Has("INFO Condition meet `When f`. Executing `true`..."), c.reports > 0);
        // The warning must be the last line, so no "Stop watching" line follows it. Its reason
        // depends on whether the process was missing before the watch began.
        EXPECT_EQ(
            caseLog.Entries().back(),
            fmt::format("WARN Process 4242 has ended: ended; how is not known ({}); stopping the "
                        "watch",
                        c.beforeTheWatch ? "it ended before the watch began"
                                         : "the kernel tells how a process ended only to root"));
        // Compared with each other and not with 1, so the check holds whether or not the source
        // was started for a process that was already gone: what was started must be stopped.
        EXPECT_EQ(caseEvents.Stops, caseEvents.Starts);
    }
}

TEST_F(WatcherTest, TimeLimitIsShownPassedOnAndGivenToTheAction) {
    addTrigger("t", {true});
    spec.Request.Timeout = 30;
    events.Tick();

    start();

    EXPECT_TRUE(log.Has("INFO   Time limit 30 seconds (action and script triggers)"));
    // Builds the argument list that a daemon copy would get. The first eight words are enough to
    // see that the limit is passed on as --timeout 30.
    const std::vector<std::string> args =
        cmd::CopyArgs(cmd::CopyRequest(watcher->Plan(), &process));
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
              (std::vector<std::string>{"trevlin", "watch", "--occurrences", "1", "--checkperiod",
                                        "5", "--timeout", "30"}));
    // The test set only the request's timeout, so it is the watcher that hands the limit to the
    // action. It also gives the action the event source, through which a stop request can reach a
    // running program.
    EXPECT_EQ(watcher->Plan().Action.TimeLimit, 30s);
    EXPECT_EQ(watcher->Plan().Action.Stop, &events);
}

// Two questions must add up across two kinds of event: with HoldChecks at 2, the descriptor's
// event gives b its first hold and the tick its second. Trigger a is asked at the tick only, and
// its false lets b be reached.
TEST_F(WatcherTest, AReadyDescriptorAsksItsTriggerAloneAtOnce) {
    ScriptedTrigger& other = addTrigger("a", {false});
    ScriptedTrigger& waited = addTrigger("b", {true, true});
    waited.Descriptor = 40;
    spec.Request.Occurrences = 0;
    spec.Request.HoldChecks = 2;
    // Keeps the last checks for the table in the report, which is looked at below.
    spec.Request.History = 3;
    // b's event (token: its index plus one) is a check of b alone: its condition holds once;
    // the tick asks both, and b, holding a second time, fires.
    events.Ready(2).Tick().Signal("terminated");

    start();

    EXPECT_EQ(waited.Taken, 1);
    EXPECT_EQ(waited.Asked, 2);
    EXPECT_EQ(other.Asked, 1);
    EXPECT_EQ(reportFiles(), std::set<std::string>{"watch_pid4242_00_20240131T235959UTC.txt"});
    // The table shows the checks: the tick's row, not one for b's event.
    const std::string text = test::ReadFile(report(0));
    EXPECT_NE(text.find("a=1"), std::string::npos) << text;
    // The loop has to take its descriptors back when it ends, so the source holds none after the
    // watch.
    EXPECT_TRUE(events.Watched.empty());
}

TEST_F(WatcherTest, StopRequestDuringTheActionEndsItsRunAndThenTheWatch) {
    addTrigger("t", {true, true});
    spec.Request.Occurrences = 0;
    spec.Action.Script = "sh " + dir.File("slow.sh");
    // With exec, sleep takes the place of the shell, so the program to be stopped is a single
    // process and none is left behind for the 60 seconds. The output before it shows what is kept
    // of a stopped run.
    test::WriteFile(dir.File("slow.sh"), "echo begun\nexec sleep 60\n");
    // Two requests arrive while the action runs: no grace period. Nothing else is scripted, so
    // the watch must end on the request the event source keeps for the loop.
    events.Tick();
    events.PendingStopRequests = 2;

    start();

    // A stopped action is a warning and not the error of a failed one. It still counts as an
    // execution, and its report keeps the output so far with a note at the end.
    EXPECT_TRUE(log.Has("WARN Action `" + watcher->Plan().Action.Script +
                        "` was stopped: the watch was asked to stop"));
    EXPECT_TRUE(log.Has("INFO Stop watching PID 4242. Number of executions 1."));
    EXPECT_FALSE(log.Has("ERRO Can't execute configured action"));
    EXPECT_TRUE(test::ReadFile(report(0)).ends_with(
        "+\n\nbegun\n[trevlin] The action was stopped: the watch was asked to stop.\n"));
}

// A stop asked for while a trigger was being asked (its program took the request) lets no action
// start: the watch ends as for any stop, nothing counted.
TEST_F(WatcherTest, NoActionStartsAfterAStopArrivedDuringTheChecks) {
    auto trigger = std::make_unique<FunctionTrigger>([this] {
        // Makes a stop arrive and takes it at once, all while the trigger is being asked. The loop
        // can't find it as a pending request afterwards and has to learn of it in another way
        // before it starts the action, although the trigger answers true.
        events.PendingStopRequests = 1;
        (void)events.TakeStopRequests();  // as a trigger's program listening to the stop does
        return true;
    });
    spec.Triggers.push_back(std::move(trigger));
    events.Tick();

    start();

    EXPECT_FALSE(log.Has("Condition meet"));
    // The watch ends like one that was told to stop between checks, with a count of 0 and no
    // report.
    EXPECT_TRUE(log.Has("INFO Stop watching PID 4242. Number of executions 0."));
    EXPECT_TRUE(reportFiles().empty());
}

TEST_F(WatcherTest, ConditionsMustHoldOnConsecutiveChecksUnlessScheduled) {
    // A failed check starts the count again; a schedule fires at once whatever the setting.
    const struct {
        const char* name;
        bool scheduled;
        std::deque<bool> answers;
        // With HoldChecks at 3 the answers true, true, false, true, true, true bring the count to
        // 1, 2, 0, 1, 2, 3, so the sixth check fires.
        int asked;  // when it fires
    } cases[] = {
        {"condition", false, {true, true, false, true, true, true}, 6},
        {"schedule", true, {true}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        class Scheduled final : public triggers::Trigger {
        public:
            Scheduled(std::deque<bool> given, bool onSchedule)
                : answers(std::move(given)), scheduled(onSchedule) {}
            bool IsTriggered() override {
                ++Asked;
                // Tests for an empty deque before reading its front. Once the answers are used up,
                // the trigger doesn't hold.
                const bool answer = !answers.empty() && answers.front();
                if (!answers.empty()) {
                    answers.pop_front();
                }
                return answer;
            }
            std::string ToArg() const override { return "s=1"; }
            std::string ToString() const override { return "When s"; }
            // This is what the watcher goes by when it leaves out the count of consecutive checks.
            // The two cases differ only in this answer and in the list of results.
            bool FiresOnSchedule() const override { return scheduled; }
            int Asked = 0;

        private:
            std::deque<bool> answers;
            bool scheduled;
        };
        fakes::ScriptedEvents caseEvents;
        WatchPlan caseSpec = trueSpec(runner, files, dir.Path());
        caseSpec.Request.HoldChecks = 3;
        caseSpec.Request.WorkDir = dir.Path();
        auto trigger = std::make_unique<Scheduled>(c.answers, c.scheduled);
        Scheduled& asked = *trigger;
        caseSpec.Triggers.push_back(std::move(trigger));
        // Gives exactly as many ticks as the firing needs. A watch that fired earlier would reach
        // its limit with fewer events delivered, which the last check of the case would show.
        caseEvents.Tick(c.asked);
        VarnProcessWatcher w{std::move(caseSpec), process, caseEvents, handOver, clock, processes};
        w.Start();
        EXPECT_EQ(asked.Asked, c.asked);
        EXPECT_EQ(caseEvents.Delivered, c.asked);
    }
}

// Puts the cooldown between two actions of a watch with a limit of two. The check at 16 s comes 12
// s after the action ended, past the 10 s, while the two before it come 4 s and 8 s after it.
TEST_F(WatcherTest, CooldownCountsFromTheEndOfTheLastAction) {
    // Every check fires and takes 4 s: the action ends at 4 s, so the checks at 8 s and 12 s fall
    // into a 10 s cooldown and the one at 16 s runs the second action.
    class Slow final : public triggers::Trigger {
    public:
        explicit Slow(fakes::FakeClock& fake) : clock(fake) {}
        bool IsTriggered() override {
            // The trigger moves the clock itself, as neither a scripted tick nor a quick action
            // does. It has to be the fixture's clock that is moved, since the watcher measures the
            // cooldown with it.
            clock.Advance(4s);
            return true;
        }
        std::string ToArg() const override { return "slow=1"; }
        std::string ToString() const override { return "When slow"; }

    private:
        fakes::FakeClock& clock;
    };
    spec.Triggers.push_back(std::make_unique<Slow>(clock));
    spec.Request.Cooldown = 10;
    spec.Request.Occurrences = 2;
    events.Tick(4);

    start();

    EXPECT_EQ(events.Delivered, 4);
    std::size_t skipped = 0;
    for (const std::string& entry : log.Entries()) {
        // The comparison adds 1 for each matching line. Only the start is matched, as the rest
        // depends on the time still left.
        skipped += entry.starts_with("INFO Condition meet `When slow`, action skipped: cooldown");
    }
    EXPECT_EQ(skipped, 2u);
    EXPECT_EQ(reportFiles().size(), 2u);
}

// Checks the list of threads at the end of a report, which is worked out from two readings of
// their CPU times. The busiest thread comes first, and nid is the thread id in hexadecimal: 4243
// is 0x1093.
TEST_F(WatcherTest, ReportsEndWithTheBusiestThreadsSinceThePreviousCheck) {
    using platform::ThreadTime;
    struct Case {
        std::string name;
        std::deque<bool> answers;
        // The pause that the loop itself asks of the event source. At the first check there is no
        // earlier reading, so it waits 1000 ms for a second one; at the second check it has one
        // and waits for nothing.
        std::chrono::milliseconds waited;
        std::string section;
    };
    const std::vector<Case> cases = {
        // Nothing to compare with at the first check: a second reading one second later.
        {"a firing at the first check",
         {true},
         1000ms,
         "[trevlin] Busiest threads since the previous check (0.0 s):\n"
         "[trevlin]   4242 nid=0x1092   0.0%  java\n"
         "[trevlin]   4243 nid=0x1093   0.0%  busy\n"},
        // The second check compares with the first, five seconds before.
        {"a firing at the second check",
         {false, true},
         0ms,
         "[trevlin] Busiest threads since the previous check (5.0 s):\n"
         "[trevlin]   4243 nid=0x1093 100.0%  busy\n"
         "[trevlin]   4242 nid=0x1092  10.0%  java\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        fakes::ScriptedEvents caseEvents;
        caseEvents.Tick(static_cast<int>(c.answers.size()));
        // Set again for each case, as the step below changes the table that all cases share. In
        // the first case the times and the fake clock stay still, hence 0.0 s and 0.0%.
        processes.Processes[4242].ThreadTimes =
            std::vector<ThreadTime>{{4242, "java", 1s}, {4243, "busy", 1s}};
        WatchPlan caseSpec = trueSpec(runner, files, caseDir.Path());
        caseSpec.Request.Threads = 2;
        caseSpec.Triggers.push_back(std::make_unique<ScriptedTrigger>(
            "a", c.answers,
            std::map<int, std::function<void()>>{{2, [this] {
                                                      // Runs only when the trigger is asked a second time.
                                                      // Clock and CPU times move together: java gains 0.5
                                                      // s in 5 s, which is 10.0%, and busy gains 5 s,
                                                      // which is 100.0%.
                                                      clock.Advance(5s);
                                                      processes.Processes[4242].ThreadTimes =
                                                          std::vector<ThreadTime>{
                                                              {4242, "java", 1500ms},
                                                              {4243, "busy", 6s}};
                                                  }}}));
        VarnProcessWatcher caseWatcher(std::move(caseSpec), process, caseEvents, handOver, clock,
                                       processes);
        caseWatcher.Start();
        EXPECT_EQ(caseEvents.Waited, c.waited);
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(caseDir.Path())) {
            text = test::ReadFile(entry.path().string());
        }
        // The section has to be the very end of the report, after the output of the action.
        EXPECT_TRUE(text.ends_with(c.section)) << text;
    }
}

// One firing runs the action three times, and the three outputs go into one report under numbered
// lines. It counts as one occurrence, so the limit of one lets all three runs finish.
TEST_F(WatcherTest, ARepeatedActionRunsGapApartIntoOneReport) {
    addTrigger("a", {true});
    spec.Request.Repeat = 3;
    spec.Request.Gap = 2;
    spec.Action.Script = "echo dump";
    events.Tick(1);

    start();

    // Three runs have two gaps between them, 2 times 2 s; there is no wait after the last. The
    // scripted source only adds the time up, so the clock stands still and all runs show the same
    // second.
    EXPECT_EQ(events.Waited, 4s);
    const std::string text = test::ReadFile(report(0));
    EXPECT_EQ(text.substr(text.find("[trevlin] Run 1")),
              "[trevlin] Run 1 of 3 at 2024-01-31 23:59:59 UTC\ndump\n"
              "[trevlin] Run 2 of 3 at 2024-01-31 23:59:59 UTC\ndump\n"
              "[trevlin] Run 3 of 3 at 2024-01-31 23:59:59 UTC\ndump\n"
              "[trevlin] Action ended: exit status 0 after 0s\n");
    EXPECT_NE(std::find(log.Entries().begin(), log.Entries().end(),
                        "INFO   Each firing runs the action 3 times, 2 seconds apart"),
              log.Entries().end());
}

// Each setup spoils one thing in an otherwise good plan, or in the facts. The watch must then
// refuse before it starts the event source, so that a mistake shows at once and not at the first
// firing, which may be days away.
TEST_F(WatcherTest, StartRefusesWithoutWatching) {
    struct Case {
        const char* name;
        std::function<void(WatchPlan&, fakes::FakeProcessFacts&)> setup;
        std::string last;  // the last log entry
        bool fatal;
    };
    const Case cases[] = {
        {"period zero", [](auto& w, auto&) { w.Request.CheckPeriod = 0; },
         "FATA Invalid check period of 0 seconds: it must be at least 1 second", true},
        {"unknown user", [](auto&, auto& p) { p.User.reset(); },
         "ERRO Can't identify running user, CurrentUser: no user name", false},
        {"held on no check", [](auto& w, auto&) { w.Request.HoldChecks = 0; },
         "FATA Invalid watch settings: --for 0, --cooldown 0, --min-free 0", true},
        {"work dir missing", [this](auto& w, auto&) { w.Action.WorkDir = dir.File("none"); },
         "FATA Can't start the watch: checking the work directory \"" + dir.File("none") +
             "\" failed: No such file or directory",
         true},
        {"work dir is a file",
         [this](auto& w, auto&) { w.Action.WorkDir = dir.WriteFile("file", ""); },
         "FATA Can't start the watch: checking the work directory \"" + dir.File("file") +
             "\" failed: not a directory",
         true},
        {"action not found", [](auto& w, auto&) { w.Action.Script = "no-such-program-x <PID>"; },
         "FATA Can't start the watch: the action `no-such-program-x <PID>` cannot run: finding "
         "the program \"no-such-program-x\" failed: not found on PATH",
         true},
        {"action not executable",
         [this](auto& w, auto&) { w.Action.Script = dir.WriteFile("plain", "") + " x"; },
         "FATA Can't start the watch: the action `" + dir.File("plain") +
             " x` cannot run: finding the program \"" + dir.File("plain") +
             "\" failed: Permission denied",
         true},
        {"script trigger not found",
         [this](auto& w, auto&) {
             // A script trigger is checked like the action: its program is looked for before the
             // watch starts. The message quotes the command as written, with its placeholder.
             w.Triggers.push_back(std::make_unique<triggers::ScriptTrigger>(
                 runner, dir.File("none") + " <PID>", dir.Path(), &process));
         },
         "FATA Can't start the watch: the script trigger `" + dir.File("none") +
             " <PID>` cannot run: finding the program \"" + dir.File("none") +
             "\" failed: No such file or directory",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture caseLog(true);
        // These facts have no process 4242. As the refusal is the only line expected, it has to
        // come before any look at whether the process still runs.
        fakes::FakeProcessFacts facts;
        fakes::ScriptedEvents caseEvents;
        WatchPlan caseSpec = trueSpec(runner, files, dir.Path());
        c.setup(caseSpec, facts);
        VarnProcessWatcher w{std::move(caseSpec), process, caseEvents, handOver, clock, facts};
        if (c.fatal) {
            // A fatal message doesn't end the test program: the log's exit arrives here as an
            // exception. The unknown user is an ordinary error after which Start just returns.
            EXPECT_THROW(w.Start(), FatalExit);
        } else {
            w.Start();
        }
        // The whole log is the one refusal, so not even the summary may be printed first.
        EXPECT_EQ(caseLog.Entries(), std::vector<std::string>{c.last});
        EXPECT_EQ(caseEvents.Starts, 0);
    }
}

TEST_F(WatcherTest, DaemonModeHandsTheFullArgumentListOn) {
    // Each start hands over a watch of this shape, with its reports in workDir.
    const auto daemonSpec = [this](const std::string& workDir) {
        WatchPlan s = trueSpec(runner, files, dir.Path());
        // Has no answers, as the launching side must not ask any trigger.
        s.Triggers.push_back(std::make_unique<ScriptedTrigger>("t", std::deque<bool>{}));
        s.Request.Triggers.push_back(TriggerSpec{.Kind = "t", .Number = 1});
        s.Request.Daemon = true;
        s.Request.Occurrences = 2;
        s.Request.WorkDir = workDir;
        return s;
    };
    // Start returns after the hand-over, so a watcher that lives for this statement alone is
    // enough.
    VarnProcessWatcher(daemonSpec(dir.Path()), process, events, handOver, clock, processes).Start();

    ASSERT_EQ(daemonizer.Launched.size(), 1u);
    const platform::DaemonSettings& s = daemonizer.Launched[0];
    const std::string base = dir.Path() + "/watcher4242_20240131T235959";
    EXPECT_EQ(s.PidFileName, base + ".pid");
    EXPECT_EQ(s.LogFileName, base + ".log");
    // The pid file can be read by everyone and the log only by owner and group. The mask of 027
    // does the same for files the copy makes later: 0666 becomes 0640.
    EXPECT_EQ(s.PidFilePermissions, 0644u);
    EXPECT_EQ(s.LogFilePermissions, 0640u);
    EXPECT_EQ(s.Umask, 027u);
    // The list holds no word for daemon mode, so the copy runs the loop itself instead of starting
    // yet another copy.
    EXPECT_EQ(s.Args,
              (std::vector<std::string>{"trevlin", "watch", "--occurrences", "2", "--checkperiod",
                                        "1", "--workdir", dir.Path(), "--pid", "4242", "--action",
                                        "true", "-t", "\"t=1\""}));
    EXPECT_EQ(events.Starts, 0);  // the loop runs in the copy only
    // After the summary, the launcher tells where the copy and its log are.
    EXPECT_EQ(log.Entries().back(), "INFO Daemon started with pid 4321, log file " + base + ".log");

    // A relative work directory is handed on absolute; the summary and the file names keep it as
    // given.
    const std::string cwd = std::filesystem::current_path().string();
    // Only a trailing slash or a lone dot is tidied. The ".." in link/../b stays, as link may be a
    // symbolic link and folding the path would then name another directory.
    for (const auto& [given, passed] : std::vector<std::pair<std::string, std::string>>{
             {"reports/d", cwd + "/reports/d"}, {".", cwd}, {"link/../b/", cwd + "/link/../b"}}) {
        SCOPED_TRACE(given);
        VarnProcessWatcher(daemonSpec(given), process, events, handOver, clock, processes).Start();
        const platform::DaemonSettings& r = daemonizer.Launched.back();
        EXPECT_TRUE(r.PidFileName.starts_with(given + "/watcher4242_")) << r.PidFileName;
        // Index 7 is the value after --workdir, which follows the program, the command and two
        // settings with their values.
        EXPECT_EQ(r.Args[7], passed);
        const auto& entries = log.Entries();
        ASSERT_GE(entries.size(), 2u);
        // The summary comes just before the closing line about the daemon. It shows the directory
        // as the user typed it, while the closing line names the log by its absolute path.
        EXPECT_NE(entries[entries.size() - 2].find("--workdir " + given + " "), std::string::npos)
            << entries[entries.size() - 2];
        EXPECT_EQ(entries.back(), "INFO Daemon started with pid 4321, log file " + passed +
                                      "/watcher4242_" + "20240131T235959.log");
    }

    // From here on the daemonizer fails, so this has to be the last part of the test. The reason
    // is passed on unchanged into the fatal message.
    daemonizer.Failure = "fork: Resource temporarily unavailable";
    VarnProcessWatcher failing(daemonSpec(dir.Path()), process, events, handOver, clock, processes);
    EXPECT_THROW(failing.Start(), FatalExit);
    EXPECT_EQ(log.Entries().back(),
              "FATA Unable to run as Daemon fork: Resource temporarily unavailable");
}

// The loop with the real timer (one-second period) and real signals, sent to this test process by
// the action's own child: each run bumps a counter and sends the signal named for that run.
class RealWatchLoopTest : public ::testing::Test {
protected:
    RealWatchLoopTest() {
        // The watched pid is that of the test itself, because the action sends its signals to the
        // process that runs the loop.
        process.Pid = ::getpid();
        const std::string count = dir.File("count");
        // Passes through fmt, so {0} becomes the counter's path and the doubled braces become
        // single ones. After the shift the arguments are the signal names: in run 2 the eval reads
        // the second of them, and an empty result sends nothing. The closing echo comes after the
        // kill, so its line shows that the run went on.
        constexpr std::string_view script = R"(pid=$1; shift
n=$(cat {0} 2>/dev/null || echo 0); n=$((n+1)); echo $n > {0}
eval "sig=\${{$n:-}}"
[ -z "$sig" ] || kill -$sig $pid
echo run $n done
)";
        test::WriteFile(dir.File("act.sh"), fmt::format(script, count));
        // The process facts are still fake, so the pid needs an entry here too, or the watch would
        // take it as ended.
        processes.Processes[process.Pid] = {};
    }

    /// Runs a watch that fires on every tick until the limit or a signal ends it; the action's
    /// n-th run sends the n-th of `signals` (space-separated names) to this process. Returns the
    /// names of the report files written.
    std::vector<std::string> watch(std::int64_t occurrences, const std::string& signals) {
        WatchPlan spec = trueSpec(runner, files, dir.Path());
        spec.Request.Occurrences = occurrences;
        spec.Request.WorkDir = dir.Path();
        // The pid goes first, as the script takes it off before it counts the signal names.
        spec.Action.Script = "sh " + dir.File("act.sh") + " " + std::to_string(::getpid());
        if (!signals.empty()) {
            spec.Action.Script += " " + signals;
        }
        // Sixteen answers are more than the six runs of the longest test, so running out of them
        // doesn't end the firing.
        spec.Triggers.push_back(std::make_unique<ScriptedTrigger>("t", std::deque<bool>(16, true)));
        VarnProcessWatcher w{std::move(spec), process, events, handOver, clock, processes};
        w.Start();

        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            // The script and its counter are in the same directory and must not be counted as
            // reports.
            if (name.starts_with("watch_pid")) {
                reports.push_back(name);
            }
        }
        // The numbers in the names have two digits, so sorting by name gives the order in which
        // the runs were made.
        std::sort(reports.begin(), reports.end());
        return reports;
    }

    std::string stopLine(int executions) const {
        return fmt::format("INFO Stop watching PID {}. Number of executions {}.", process.Pid,
                           executions);
    }

    TempDir dir;
    LogCapture log{true};
    processlocator::VarnProcess process;
    platform::LinuxCommandRunner runner;
    platform::LinuxFiles files;
    platform::LinuxEventSource events;
    RecordingDaemonizer daemonizer;
    platform::SystemClock clock;
    // Declared after the daemonizer and the clock, as it is built from them.
    cmd::DaemonHandOver handOver{daemonizer, clock};
    fakes::FakeProcessFacts processes;
};

TEST_F(RealWatchLoopTest, ThreeOccurrencesEndSilently) {
    const std::vector<std::string> reports = watch(3, "");
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(reports[i].starts_with(fmt::format("watch_pid{}_{:02d}_", process.Pid, i)));
        EXPECT_TRUE(reports[i].ends_with("UTC.txt"));
        // Reports are numbered from 0 and the script's runs from 1, hence i + 1. This fixture
        // gives the action no VarnProcess, and the file is expected to hold the output alone.
        EXPECT_EQ(test::ReadFile(dir.File(reports[i])), fmt::format("run {} done\n", i + 1));
    }
    for (const std::string& entry : log.Entries()) {
        EXPECT_FALSE(entry.starts_with("INFO Stop watching")) << entry;
    }
}

// With no limit set, only the signal can end the watch. The first run sends it, so the loop finds
// it waiting when the action is done and starts no second run.
TEST_F(RealWatchLoopTest, SignalDuringTheActionEndsTheWatchAfterItsReport) {
    const std::vector<std::string> reports = watch(0, "TERM");
    ASSERT_EQ(reports.size(), 1u);
    // The action went on after sending the signal; its whole output was saved and counted.
    EXPECT_EQ(test::ReadFile(dir.File(reports[0])), "run 1 done\n");
    EXPECT_TRUE(log.Has("DEBU terminated signal received"));
    EXPECT_TRUE(log.Has(stopLine(1)));
}

// The first five signals must leave the watch running, so each of those runs is followed by
// another and INT ends it after the sixth. PIPE would end a process by default, so it has to be
// dealt with and not just left alone.
TEST_F(RealWatchLoopTest, OnlyTerminationRequestsEndTheWatch) {
    const std::vector<std::string> reports = watch(0, "WINCH CHLD URG CONT PIPE INT");
    EXPECT_EQ(reports.size(), 6u);
    EXPECT_TRUE(log.Has("DEBU interrupt signal received"));
    EXPECT_TRUE(log.Has(stopLine(6)));
}

}  // namespace
}  // namespace trevlin::watcher

namespace trevlin::watcher {
namespace {

// Plays the part of the search for a new runtime. The watch asks Candidates while it waits; for a
// pid it wants to take, it gets the process from Describe and then the triggers bound to it. The
// test fills in the answers beforehand and reads the recorded calls afterwards, so the follower
// has to outlive the watch.
class ScriptedFollower final : public Follower {
public:
    util::Result<std::vector<std::int32_t>> Candidates() override {
        ++Looks;
        // Once the script is used up nothing matches any more, so a watch that goes on waiting
        // finds no runtime and no error.
        if (lookups.empty()) {
            return std::vector<std::int32_t>{};
        }
        // Moved out before the entry is removed, as pop_front destroys it.
        auto next = std::move(lookups.front());
        lookups.pop_front();
        return next;
    }
    std::optional<processlocator::VarnProcess> Describe(std::int32_t pid) override {
        Described.push_back(pid);
        processlocator::VarnProcess p;
        p.Pid = pid;
        p.Owner = "varn";
        // Version and home are made from the pid, so a log line or a report shows which process it
        // was written for.
        p.VarnVersion = "8.0." + std::to_string(pid);
        p.VarnHome = "/opt/varn-" + std::to_string(pid);
        p.JavaSdkHome = "/opt/jdk";
        return p;
    }
    util::Result<std::vector<std::unique_ptr<triggers::Trigger>>> Triggers(
        const processlocator::VarnProcess& process) override {
        // The address is kept, not only the pid: a test compares it with the one the action holds.
        // It is recorded before the refusal, so refused processes are in the list too.
        BuiltFor.push_back(&process);
        if (Refused.contains(process.Pid)) {
            return util::Fail(
                "the trigger gc>20 can measure only a runtime of the user trevlin "
                "runs as");
        }
        std::vector<std::unique_ptr<triggers::Trigger>> built;
        // A pid without a maker gets an empty list, which is a success and not a refusal.
        if (auto make = Makers.find(process.Pid); make != Makers.end()) {
            built.push_back(make->second());
        }
        return built;
    }

    std::optional<int> EndDescriptor(const processlocator::VarnProcess& process) override {
        const auto end = EndDescriptors.find(process.Pid);
        // No entry means that there is no descriptor for the end of this process, and the loop has
        // to notice the end at its checks.
        return end == EndDescriptors.end() ? std::nullopt : std::optional<int>(end->second);
    }

    // One entry for each call of Candidates, either the pids found or the error of the search.
    std::deque<util::Result<std::vector<std::int32_t>>> lookups;
    std::map<std::int32_t, std::function<std::unique_ptr<triggers::Trigger>()>> Makers;
    std::map<std::int32_t, int> EndDescriptors;
    std::set<std::int32_t> Refused;
    int Looks = 0;
    std::vector<std::int32_t> Described;
    std::vector<const processlocator::VarnProcess*> BuiltFor;
};

// A followed process can have a descriptor that becomes ready when it ends. The trigger erases the
// process at the first check and answers false, so nothing is logged yet; the event with token 0
// then makes the loop look at once.
TEST_F(WatcherTest, TheFollowStepsDescriptorTellsTheEndOfTheProcessAtOnce) {
    spec.Request.Occurrences = 0;
    spec.Request.Select = {processlocator::SelectorKind::Match, 0, "app.jar"};
    spec.Request.Follow = true;
    bool endWatched = false;
    // The process ends while its trigger is asked at the first check.
    spec.Triggers.push_back(std::make_unique<ScriptedTrigger>(
        "t", std::deque<bool>{false},
        std::map<int, std::function<void()>>{{1, [&] {
                                                  // Looked up while the watch runs, since the
                                                  // descriptors are taken back later. Token 0 is the
                                                  // process's own, as the triggers' tokens begin at 1.
                                                  endWatched = events.Watched.contains(0) &&
                                                               events.Watched.at(0) == 50;
                                                  processes.Processes.erase(4242);
                                              }}}));
    ScriptedFollower follower;
    follower.EndDescriptors[4242] = 50;
    // Without the ready descriptor, the stop would come before any check noticed the end.
    events.Tick().Ready(0).Signal("terminated");

    watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                   clock, processes);
    // Has to be set before Start. The second argument tells whether the watch begins without a
    // process: false here, as 4242 is still running.
    watcher->FollowWith(follower, false);
    watcher->Start();

    EXPECT_TRUE(endWatched);
    EXPECT_TRUE(
        log.Has("WARN Process 4242 has ended: ended; how is not known (the kernel tells how a "
                "process ended only to root); waiting for the runtime to start again"));
    // The follower is asked once, right after the end was noticed, and finds nothing.
    EXPECT_EQ(follower.Looks, 1);
    // The stop finds the watch waiting: no process is watched any more.
    EXPECT_EQ(log.Entries().back(),
              "INFO Stop waiting for a runtime that matches \"app.jar\". Number of executions 0.");
    // The descriptor belonged to the process that ended, so it must not be waited on while the
    // watch looks for the next one.
    EXPECT_TRUE(events.Watched.empty());
}

// Takes a watch through a whole restart: a report for 4242, its end, a wait with unclear answers,
// then 5000 as its successor. Counts and report numbers run on across the change, while triggers,
// action and process details are made anew.
TEST_F(WatcherTest, FollowedRuntimeIsWaitedForAndWatchedAnewAfterItEnds) {
    spec.Request.Occurrences = 0;
    spec.Request.Select = {processlocator::SelectorKind::Match, 0, "app.jar"};
    spec.Request.Follow = true;
    // The request keeps the placeholder. The command is filled in from it again for the new
    // process, which could not be done from "echo on 4242".
    spec.Request.Action = "echo on <PID>";
    spec.Action.SetCommandLine(spec.Request.Action, "4242", dir.Path());
    // The first runtime fires once, then ends during its second check.
    spec.Triggers.push_back(std::make_unique<ScriptedTrigger>(
        "first", std::deque<bool>{true, false},
        std::map<int, std::function<void()>>{{2, [this] { processes.Processes.erase(4242); }}}));
    // Both successors need a start time of their own, since that is what the watch then knows them
    // by.
    processes.Processes[5000].StartTime = 7;
    processes.Processes[5001].StartTime = 8;
    ScriptedFollower follower;
    follower.lookups = {
        util::Fail("pid file: reading /run/x.pid failed: No such file or directory", ENOENT),
        std::vector<std::int32_t>{4242},  // a stale name of the process that ended
        std::vector<std::int32_t>{5000, 5001},
        std::vector<std::int32_t>{5001, 5000},
        std::vector<std::int32_t>{5000},
    };
    // The trigger is made in the middle of the watch, so the maker leaves its address here. The
    // watcher still owns it when it is read at the end.
    ScriptedTrigger* second = nullptr;
    follower.Makers[5000] = [&second] {
        auto trigger = std::make_unique<ScriptedTrigger>("second", std::deque<bool>{true},
                                                         std::map<int, std::function<void()>>{});
        second = trigger.get();
        return trigger;
    };
    // Checks: fire; end noticed at the next; 5 looks, the last finds 5000; 5000 fires; stop.
    events.Tick(8).Signal("terminated");

    watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                   clock, processes);
    RecordingObserver observer;
    // Observer and follower are both attached before Start, which returns only when the watch is
    // over.
    watcher->Observe(observer);
    watcher->FollowWith(follower, false);
    watcher->Start();

    // While waiting, no process; the new one is a restart, the counts carry over.
    EXPECT_TRUE(std::any_of(observer.Told.begin(), observer.Told.end(),
                            [](const WatchTally& tally) { return tally.Pid == 0; }));
    ASSERT_FALSE(observer.Told.empty());
    EXPECT_EQ(observer.Told.back().Pid, 5000);
    EXPECT_EQ(observer.Told.back().Restarts, 1);
    EXPECT_EQ(observer.Told.back().Firings, 2);
    // Firings are counted by the trigger's place in the list. "first" and "second" are different
    // objects at the same place, so together they make one entry of 2.
    EXPECT_EQ(observer.Told.back().FiringsOf, std::vector<std::int64_t>{2});
    EXPECT_TRUE(
        log.Has("INFO   Runtime: the one that matches \"app.jar\", followed across restarts"));
    EXPECT_TRUE(
        log.Has("WARN Process 4242 has ended: ended; how is not known (the kernel tells how a "
                "process ended only to root); waiting for the runtime to start again"));
    // A missing pid file is only a debug line; several matches are said once per set.
    EXPECT_TRUE(log.Has("DEBU pid file: reading /run/x.pid failed: No such file or directory"));
    std::size_t several = 0;
    for (const std::string& entry : log.Entries()) {
        // The lookups give 5000 and 5001 in both orders, and that must count as the same set. A
        // watch that compared the lists as they came would warn twice.
        several += entry.find("runtimes match") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(several, 1u);
    EXPECT_TRUE(
        log.Has("WARN 2 runtimes match \"app.jar\": 5000, 5001; waiting for only one to run"));
    EXPECT_EQ(follower.Looks, 5);
    // The stale pid was never described: only the new process was.
    EXPECT_EQ(follower.Described, std::vector<std::int32_t>{5000});
    EXPECT_TRUE(log.Has("INFO Watching process 5000 (was 4242)"));
    EXPECT_TRUE(log.Has("INFO   Varn version 8.0.5000, home: /opt/varn-5000"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Asked, 1);
    EXPECT_EQ(watcher->Plan().Action.Script, "echo on 5000");
    ASSERT_EQ(follower.BuiltFor.size(), 1u);
    // The action must point to the very object the new triggers were built for, and no longer to
    // the process that ended.
    EXPECT_EQ(watcher->Plan().Action.VarnProcess, follower.BuiltFor[0]);
    EXPECT_TRUE(log.Has("INFO Stop watching PID 5000. Number of executions 2."));

    // The count carried over: the new process's report is the second one.
    const auto names = reportFiles();
    EXPECT_EQ(names, (std::set<std::string>{"watch_pid4242_00_20240131T235959UTC.txt",
                                            "watch_pid5000_01_20240131T235959UTC.txt"}));
    // The set is sorted and pid4242 comes before pid5000, so the last name is the new process's
    // report.
    const std::string latest = test::ReadFile(dir.File(*names.rbegin()));
    EXPECT_NE(latest.find("process_id=5000\nvarn_home=/opt/varn-5000\n"), std::string::npos)
        << latest;
    EXPECT_TRUE(latest.ends_with("on 5000\n")) << latest;
}

// Begins without any process. The first runtime found takes the place of the trigger given at the
// start, which holds true answers so that asking it would be noticed.
TEST_F(WatcherTest, FollowingWatchThatStartsWithoutItsRuntimeWaitsAndAsksNoTrigger) {
    spec.Request.Occurrences = 1;
    spec.Request.Select = {processlocator::SelectorKind::PidFile, 0, "/run/x.pid"};
    spec.Request.Follow = true;
    spec.Request.Action = "echo <PID>";
    // There is no pid yet, so a 0 is filled in for now; the command is made again from the request
    // once the runtime is known.
    spec.Action.SetCommandLine(spec.Request.Action, "0", dir.Path());
    // Stands in until the runtime is found (and is gone then): never asked.
    bool standInAsked = false;
    spec.Triggers.push_back(std::make_unique<ScriptedTrigger>(
        "time", std::deque<bool>{true, true},
        std::map<int, std::function<void()>>{{1, [&standInAsked] { standInAsked = true; }}}));
    processes.Processes[6000].StartTime = 3;
    ScriptedFollower follower;
    // Nothing, the same error twice, then the pid. The error is a file with wrong content, which
    // is a warning; a file that is missing is only a debug line in the test above.
    follower.lookups = {std::vector<std::int32_t>{},
                        util::Fail("pid file /run/x.pid holds no pid: "
                                   "\"x\""),
                        util::Fail("pid file /run/x.pid holds no pid: \"x\""),
                        std::vector<std::int32_t>{6000}};
    follower.Makers[6000] = [] {
        return std::make_unique<ScriptedTrigger>("time", std::deque<bool>{true},
                                                 std::map<int, std::function<void()>>{});
    };
    events.Tick(5);
    // Set before the watcher is made. Pid 0 stands for no process, and the summary must not
    // present it as one.
    process.Pid = 0;

    watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                   clock, processes);
    // With true the watch begins by waiting instead of looking for the process it was given.
    watcher->FollowWith(follower, true);
    watcher->Start();

    EXPECT_FALSE(standInAsked);
    EXPECT_FALSE(log.Has("INFO Process ID 0 (owner user varn)"));
    EXPECT_TRUE(log.Has("INFO Waiting for a runtime whose pid is in /run/x.pid"));
    // A pid file that holds no pid is warned about once while it stays so.
    std::size_t warned = 0;
    for (const std::string& entry : log.Entries()) {
        warned += entry.starts_with("WARN pid file /run/x.pid holds no pid") ? 1 : 0;
    }
    EXPECT_EQ(warned, 1u);
    EXPECT_TRUE(log.Has("INFO Watching process 6000"));
    // Waiting uses up no occurrence, so the first report still has the number 00.
    EXPECT_EQ(reportFiles(), std::set<std::string>{"watch_pid6000_00_20240131T235959UTC.txt"});
}

// Process 5000 is found but its triggers are refused. It must be tried and reported only once,
// although three lookups return it.
TEST_F(WatcherTest, FollowedRuntimeThatCannotBeWatchedIsSaidOnceAndPassedOver) {
    spec.Request.Occurrences = 1;
    spec.Request.Select = {processlocator::SelectorKind::Match, 0, "app.jar"};
    spec.Request.Follow = true;
    spec.Request.Action = "echo <PID>";
    spec.Triggers.push_back(std::make_unique<ScriptedTrigger>("time", std::deque<bool>{}));
    processes.Processes[5000].StartTime = 2;
    processes.Processes[6000].StartTime = 3;
    ScriptedFollower follower;
    follower.Refused = {5000};
    // The third lookup holds two pids, but 5000 has been refused before and no longer counts as a
    // match. So 6000 is the only one left and is taken, without the warning about several
    // runtimes.
    follower.lookups = {std::vector<std::int32_t>{5000}, std::vector<std::int32_t>{5000},
                        std::vector<std::int32_t>{5000, 6000}};
    follower.Makers[6000] = [] {
        return std::make_unique<ScriptedTrigger>("time", std::deque<bool>{true},
                                                 std::map<int, std::function<void()>>{});
    };
    events.Tick(5);
    process.Pid = 0;

    watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                   clock, processes);
    watcher->FollowWith(follower, true);
    watcher->Start();

    std::size_t refusals = 0;
    for (const std::string& entry : log.Entries()) {
        refusals += entry.starts_with("ERRO Can't watch process 5000: the trigger gc>20") ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1u);
    // Each pid is described once: 5000 is not even looked at again after its refusal.
    EXPECT_EQ(follower.Described, (std::vector<std::int32_t>{5000, 6000}));
    EXPECT_TRUE(log.Has("INFO Watching process 6000"));
    EXPECT_EQ(reportFiles(), std::set<std::string>{"watch_pid6000_00_20240131T235959UTC.txt"});
}

TEST_F(WatcherTest, TheCopysArgsCarryTheSelectorAndTheActionAsWritten) {
    const struct {
        const char* name;
        processlocator::Selector selector;
        bool follow;
        std::vector<std::string> selection;  // the selector's words and the action
        bool followed;                       // "--follow" passed on
    } cases[] = {
        {"pid",
         {processlocator::SelectorKind::Pid, 4242, ""},
         false,
         {"--pid", "4242", "--action", "echo 4242"},
         false},
        {"pid file",
         {processlocator::SelectorKind::PidFile, 0, "/run/x.pid"},
         false,
         {"--pid-file", "/run/x.pid", "--action", "echo <PID>"},
         false},
        {"match, followed",
         {processlocator::SelectorKind::Match, 0, "-jar app.jar"},
         true,
         {"--match", "-jar app.jar", "--action", "echo <PID>"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchPlan s = trueSpec(runner, files, dir.Path());
        s.Request.Action = "echo <PID>";
        // Fills in the pid in the action's own command while the request keeps the placeholder, so
        // the two texts differ and the list shows which was used. With --pid it is the filled-in
        // one; a copy that searches by file or match gets the placeholder and fills in what it
        // finds.
        s.Action.SetCommandLine(s.Request.Action, "4242", dir.Path());
        s.Request.Select = c.selector;
        s.Request.Follow = c.follow;
        s.Triggers.push_back(std::make_unique<ScriptedTrigger>("t", std::deque<bool>{}));
        // Never started: the argument list depends on the plan alone, which is complete once the
        // watcher is made.
        const VarnProcessWatcher w(std::move(s), process, events, handOver, clock, processes);
        const auto args = cmd::CopyArgs(cmd::CopyRequest(w.Plan(), &process));
        ASSERT_GE(args.size(), 12u);
        // The selection begins at index 8, as in the daemon test's list, and takes four words: the
        // selector, its value, --action and the command. The size is checked first, as these
        // iterators must not pass the end.
        EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.begin() + 12), c.selection);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--follow"), c.followed ? 1 : 0);
    }
}

}  // namespace
}  // namespace trevlin::watcher

namespace trevlin::watcher {
namespace {

// Follows the numbers an observer gets through two firings. Trigger a fires at the first check; at
// the second it answers false and b fires, so each has one firing. Five ticks are scripted, but
// the limit of two ends the watch after the second.
TEST_F(WatcherTest, ObserversAreToldTheTallyAfterEachCheckAndOnceAtTheEnd) {
    addTrigger("a", {true, false});
    // Not asked at the first check, which a fires.
    addTrigger("b", {true});
    // The program exits with a failure each time, so the tally must count the firings and the
    // failed actions separately.
    spec.Action.Script = "false";
    spec.Request.Occurrences = 2;
    events.Tick(5);
    RecordingObserver observer;
    watcher = std::make_unique<VarnProcessWatcher>(std::move(spec), process, events, handOver,
                                                   clock, processes);
    // Attached before Start, so it also gets the call that comes before the first check.
    watcher->Observe(observer);

    watcher->Start();

    // Before the first check, after each of the two that ran an action, then the end.
    ASSERT_EQ(observer.Told.size(), 4U);
    EXPECT_EQ(observer.Ends, 1);
    EXPECT_EQ(observer.TriggerCount, 2U);
    EXPECT_EQ(observer.Told[0].Checks, 0);
    EXPECT_EQ(observer.Told[1].Checks, 1);
    EXPECT_EQ(observer.Told[1].Firings, 1);
    const WatchTally& last = observer.Told.back();
    EXPECT_EQ(last.Pid, 4242);
    EXPECT_EQ(last.Checks, 2);
    EXPECT_EQ(last.Firings, 2);
    EXPECT_EQ(last.FiringsOf, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(last.ActionsFailed, 2);
    // The fake clock hasn't moved, so the time of the last firing equals the time now.
    EXPECT_EQ(last.LastFiring, clock.Now());
    EXPECT_EQ(last.Restarts, 0);
}

}  // namespace
}  // namespace trevlin::watcher
