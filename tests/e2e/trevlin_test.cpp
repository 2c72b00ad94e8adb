// The built binary end to end: banner, help, version, the pre-run hook and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cmd/root.hpp"
#include "tests/support/runProgram.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

const std::string banner = cmd::Banner("1.1.0");

TEST(Trevlin, BannerIsFourRowsOfArtThenAnEmptyLine) {
    // What the binary writes, not the function that builds it: the rows must reach the terminal
    // whole, the name and version at the ends of rows 3 and 4 and nothing after rows 1 and 2.
    const RunResult r = RunTrevlin({"--version"});
    ASSERT_EQ(r.ExitStatus, 0);
    const auto rows = util::Split(r.Out, "\n");
    ASSERT_GE(rows.size(), 6u) << r.Out;
    // The art is one block: rows of one width, the words set after it.
    const std::size_t width = rows[0].size();
    ASSERT_GT(width, 0u);
    EXPECT_NE(rows[0].back(), ' ');
    EXPECT_EQ(rows[1].size(), width) << rows[1];
    EXPECT_NE(rows[1].back(), ' ');
    EXPECT_EQ(rows[2].substr(std::min(width, rows[2].size())), "   watcher ") << rows[2];
    EXPECT_EQ(rows[3].substr(std::min(width, rows[3].size())), "   v1.1.0") << rows[3];
    EXPECT_EQ(rows[4], "");
    EXPECT_EQ(rows[5], "trevlin version 1.1.0");
}

TEST(Trevlin, NoArgumentsPrintsTheRootHelpWithoutThePreRunHook) {
    const RunResult r = RunTrevlin({"-d"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_TRUE(r.Out.starts_with(banner + "Watch a varn process to gather information when a "
                                           "condition is triggered.\n\nOnline Help:"))
        << r.Out;
    EXPECT_NE(r.Out.find("\n  help          Help about any command\n  interactive"),
              std::string::npos);
    EXPECT_TRUE(r.Out.ends_with("for more information about a command.\n\n")) << r.Out;
    EXPECT_EQ(r.Err, "");  // -d only acts in the hook, which did not run
}

TEST(Trevlin, VersionAndHelpFlagsSkipTheHook) {
    const RunResult version = RunTrevlin({"--version"});
    EXPECT_EQ(version.ExitStatus, 0);
    EXPECT_EQ(version.Out, banner + "trevlin version 1.1.0\n\n");

    const RunResult help = RunTrevlin({"watch", "-h", "-d"});
    EXPECT_EQ(help.ExitStatus, 0);
    EXPECT_TRUE(help.Out.starts_with(banner + "Start the watch process")) << help.Out;
    EXPECT_NE(help.Out.find("  -h, --help"), std::string::npos);
    EXPECT_NE(help.Out.find("help for watch\n"), std::string::npos);
    EXPECT_EQ(help.Err, "");
}

TEST(Trevlin, HelpCommandRunsTheHookAndLogsDebugLineByteForByte) {
    const RunResult r = RunTrevlin({"help", "watch", "-d", "--prof", "anything"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Err, "\x1b[37mDEBU\x1b[0m[0000] Debug enabled.                               \n");
    EXPECT_TRUE(r.Out.starts_with(banner + "\nStart the watch process")) << r.Out;
    EXPECT_NE(r.Out.find("Examples:\n  # Runs echo of pid and workdir every minute"),
              std::string::npos);
    EXPECT_TRUE(r.Out.ends_with("Enable debug execution\n\n")) << r.Out;
}

TEST(Trevlin, NoColourLeavesOutOnlyTheColourEscapes) {
    const std::string line = "[0000] Debug enabled.                               \n";
    const std::string coloured = "\x1b[37mDEBU\x1b[0m" + line;
    const std::string plain = "DEBU" + line;
    const struct {
        std::optional<std::string> value;  // absent: NO_COLOR unset
        std::string err;
    } cases[] = {
        {std::nullopt, coloured}, {"", coloured}, {"1", plain}, {"0", plain}, {"false", plain},
    };
    const std::string out = RunTrevlin({"help", "watch", "-d"}).Out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        RunOptions options;
        if (c.value) {
            options.Env["NO_COLOR"] = *c.value;
        } else {
            options.Unset.push_back("NO_COLOR");
        }
        const RunResult r = RunTrevlin({"help", "watch", "-d"}, options);
        EXPECT_EQ(r.ExitStatus, 0);
        EXPECT_EQ(r.Err, c.err);
        EXPECT_EQ(r.Out, out);
    }
}

TEST(Trevlin, RejectedCommandLinesExitWithOne) {
    const struct {
        std::vector<std::string> args;
        std::string out;  // after the banner
    } cases[] = {
        // The hook's empty line comes first: required options are checked after it.
        {{"watch", "-t", "cpu>80", "-a", "x"}, "\nrequired flag(s) \"pid\" not set\n"},
        {{"bogus"}, "unknown command \"bogus\" for \"trevlin\"\n"},
        {{"w", "-p", "1e3"},
         "invalid argument \"1e3\" for \"-p, --pid\" flag: parsing \"1e3\": invalid syntax\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = RunTrevlin(c.args);
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Out, banner + c.out);
        // The hook's update offer runs before the required options are checked; this build's
        // service never resolves, so it only logs the current version.
        const auto error = r.Err.find("Error: " + c.out.substr(c.out.find_first_not_of('\n')));
        ASSERT_NE(error, std::string::npos) << r.Err;
        const std::string before = StripColours(r.Err.substr(0, error));
        if (c.args[0] == "watch") {
            EXPECT_TRUE(before.starts_with("INFO[") &&
                        before.ends_with("] Version 1.1.0" + std::string(31, ' ') + " \n"))
                << before;
        } else {
            EXPECT_EQ(before, "");
        }
        EXPECT_NE(r.Err.find("Usage:\n  trevlin"), std::string::npos);
    }
}

}  // namespace
}  // namespace trevlin::test
