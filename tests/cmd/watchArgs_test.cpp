// The watch command's options written back from a request: the order, the defaults left out, the
// selector's words and the quoting of triggers.
#include "cmd/watchArgs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trevlin::cmd {
namespace {

using processlocator::SelectorKind;

// SelectorArgs gives the flag and its value as two separate words, the value exactly as stored. A
// quote, a space or a newline needs no escaping, since each word becomes one argument and no shell
// splits it.
TEST(SelectorArgs, NameTheSelectorsOption) {
    const struct {
        processlocator::Selector selector;
        std::vector<std::string> args;
    } cases[] = {
        {{SelectorKind::Pid, 4242, ""}, {"--pid", "4242"}},
        {{SelectorKind::PidFile, 0, "/run/varn/varn.pid"}, {"--pid-file", "/run/varn/varn.pid"}},
        {{SelectorKind::Match, 0, "app \"x\".jar"}, {"--match", "app \"x\".jar"}},
        {{SelectorKind::PidFile, 0, "/tmp/a\nb.pid"}, {"--pid-file", "/tmp/a\nb.pid"}},
    };
    for (const auto& c : cases) {
        // The table has no name column, so the selector's own description tells which case failed.
        SCOPED_TRACE(c.selector.Description());
        EXPECT_EQ(SelectorArgs(c.selector), c.args);
    }
}

// One request goes through two rounds. Fields not set in the first must yield no option at all,
// because the whole list is compared and a single extra word fails it.
TEST(RequestArgs, ListTheOptionsInTheirOrderAndLeaveDefaultsOut) {
    // ParseTrigger's results are dereferenced unchecked, so each trigger text here has to be one
    // that parses.
    watcher::WatchRequest request{.Select = {.Pid = 4242},
                                  .Action = "jcmd <PID> Thread.print",
                                  .Triggers = {*watcher::ParseTrigger("cpu>80"),
                                               *watcher::ParseTrigger("cron=0,30 * * * * *"),
                                               *watcher::ParseTrigger(R"(script=check "a")")},
                                  .CheckPeriod = 10,
                                  .Occurrences = -1,
                                  .WorkDir = "/tmp/out dir"};
    // Each trigger gets its own -t and is wrapped in double quotes with inner quotes doubled:
    // script=check "a" becomes "script=check ""a""". The quotes keep the comma of cron=0,30 inside
    // one trigger, as a bare comma separates triggers. The work directory has a space but stays
    // unquoted, being a word of its own.
    EXPECT_EQ(RequestArgs(request),
              (std::vector<std::string>{
                  "--occurrences", "-1", "--checkperiod", "10", "--workdir", "/tmp/out dir",
                  "--pid", "4242", "--action", "jcmd <PID> Thread.print", "-t", "\"cpu>80\"", "-t",
                  "\"cron=0,30 * * * * *\"", "-t", R"("script=check ""a""")"}));

    // The other fields keep their values from the first round, so only the -t words disappear and
    // the words for the fields set below are added.
    request.Triggers.clear();
    request.Timeout = 20;
    request.HoldChecks = 3;
    request.Cooldown = 60;
    request.MinFreeMiB = 100;
    request.Debug = true;
    request.Daemon = true;
    // The numeric limits stand between the check period and the work directory. The two switches
    // come last and take no value.
    EXPECT_EQ(RequestArgs(request), (std::vector<std::string>{"--occurrences",
                                                              "-1",
                                                              "--checkperiod",
                                                              "10",
                                                              "--timeout",
                                                              "20",
                                                              "--for",
                                                              "3",
                                                              "--cooldown",
                                                              "60",
                                                              "--min-free",
                                                              "100",
                                                              "--workdir",
                                                              "/tmp/out dir",
                                                              "--pid",
                                                              "4242",
                                                              "--action",
                                                              "jcmd <PID> Thread.print",
                                                              "-d",
                                                              "--daemon"}));
}

TEST(RequestArgs, NameTheSelectorAndFollow) {
    const struct {
        const char* name;
        processlocator::Selector select;
        bool follow;
        std::vector<std::string> words;  // between the work directory and the action
        bool followed;
    } cases[] = {
        {"pid",
         {.Kind = processlocator::SelectorKind::Pid, .Pid = 7, .Text = {}},
         false,
         {"--pid", "7"},
         false},
        {"pid file, followed",
         {.Kind = processlocator::SelectorKind::PidFile, .Pid = 0, .Text = "/run/a b.pid"},
         true,
         {"--pid-file", "/run/a b.pid"},
         true},
        {"match",
         {.Kind = processlocator::SelectorKind::Match, .Pid = 0, .Text = "-jar \"x\""},
         false,
         {"--match", "-jar \"x\""},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the selector, the action and following are set. The occurrences, check period and
        // work directory are written even so, which puts six words before the selector.
        const watcher::WatchRequest request{
            .Select = c.select, .Action = "dump <PID>", .Follow = c.follow};
        const auto args = RequestArgs(request);
        // Stops the case before the fixed positions up to args[9] are read from a list that is too
        // short.
        ASSERT_GE(args.size(), 10u);
        // For pid 7, words 6 and 7 are "--pid" and "7", and the action's flag follows at 8.
        EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 8), c.words);
        EXPECT_EQ(args[8], "--action");
        EXPECT_EQ(args[9], "dump <PID>");
        // Counting whole words checks that the switch appears once or not at all, without fixing
        // its place after the action.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--follow"), c.followed ? 1 : 0);
    }
}

}  // namespace
}  // namespace trevlin::cmd
