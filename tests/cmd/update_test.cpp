// The automatic update offer and its command text, run in this process through the real command
// line against a local HTTPS update service. The paths that end the process are covered end to end.
#include "cmd/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/root.hpp"
#include "selfupdater/code.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::cmd {
namespace {

// Gives each test its own HTTPS service, a platform that points to it, and a file standing for the
// installed program. The default answer lists no release, so a test that wants a question asked
// must call Answer first.
class UpdateOffer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/assets/latest", [this](const httplib::Request&, httplib::Response& res) {
            // The server handles requests on its own threads while a test may replace the answer,
            // so both sides take the lock. The download handler needs none because newBuild is
            // const.
            std::lock_guard lock(mutex);
            res.set_content(answer, "application/json");
        });
        server.Get("/dl/trevlin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(newBuild, "application/octet-stream");
        });
        // The routes are in place before the server starts, and its base URL is read only once it
        // runs. The assertion stops the setup if it could not start.
        ASSERT_TRUE(server.Start());
        platform.Update = UpdateService{server.BaseURL(), test::HttpsServer::CABundle()};
        // The content tells the two outcomes apart: this text remains when nothing was installed,
        // and the bytes of newBuild replace it after an update.
        test::WriteFile(exe, "old build");
        host.ExecutableAnswer = exe;
        host.TempDirAnswer = dir.Path();
    }

    // Sets the body for the requests that follow; it may be called while the server is running.
    void Answer(std::string body) {
        std::lock_guard lock(mutex);
        answer = std::move(body);
    }
    static std::string NewerRelease() {
        // The doubled braces are fmt's escape for single ones, so the body is a JSON array with
        // one object. It names the system and architecture of this build, and its path must match
        // the download route in SetUp.
        return fmt::format(
            R"([{{"version":"1.2.0","os":"{}","arch":"{}","name":"trevlin","path":"/dl/trevlin",)"
            R"("changelog":"faster checks"}}])",
            selfupdater::BuildOS(), selfupdater::BuildArch());
    }

    /// Runs a command line through the real root with every command's run function replaced, so
    /// only the hook acts. Returns the exit status the framework gives.
    int Execute(std::vector<std::string> args) {
        args.insert(args.begin(), "trevlin");
        std::vector<const char*> argv;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        // This is a copy, so replacing the run functions below does not change the definitions
        // other callers get.
        auto commands = Commands();
        for (auto& c : commands) {
            c.Run = [](Platform&, const Invocation&) { return 0; };
        }
        test::StdoutCapture quiet;
        // The qualification is needed because the fixture's own Execute hides the free function of
        // the same name.
        return cmd::Execute("1.1.0", static_cast<int>(argv.size()), argv.data(), platform,
                            commands);
    }

    /// The "command" values of the Code headers the service received, in order.
    std::vector<std::string> SentCommands() {
        std::vector<std::string> commands;
        for (const auto& headers : server.Requests()) {
            const auto code = headers.find("Code");
            if (code == headers.end()) {
                continue;
            }
            // With the last argument false, text that is not JSON gives a discarded value instead
            // of an exception. It is then no object, so it is listed as "?" and still counts as a
            // sent command.
            const auto json =
                nlohmann::json::parse(test::DecodeBase64(code->second), nullptr, false);
            commands.push_back(json.is_object() ? json.value("command", "?") : "?");
        }
        return commands;
    }

    /// An executable for this machine, as only such a build is installed.
    const std::string newBuild = test::ReadFile(TREVLIN_TEST_NEW_BUILD);
    test::HttpsServer server;
    std::mutex mutex;
    std::string answer = "[]";
    test::TempDir dir;
    // Built from dir, so it has to be declared after it; in the same way the two references below
    // need fake to be initialized before them.
    std::string exe = dir.File("trevlin");
    fakes::FakePlatform fake;
    Platform& platform = fake.Platform;
    fakes::FakeHost& host = fake.Host;
    /// The invocation of pids that the offer is made with, outside the command line.
    Invocation pids{.Name = "pids", .Version = "1.1.0"};
};

TEST_F(UpdateOffer, SendsTheCommandWithItsOptionsSortedByName) {
    // The last case splits into "cpu>80,x", " y" and z"q. When written back, the comma, the
    // leading space and the quote each force quoting, and the inner quote is doubled. "-o 0" is
    // sent because it was given, even though it is zero, while the plain argument "extra" is left
    // out.
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"watch", "-p", "4711", "-t", "cpu>80", "-t", "heap>90", "-a", "collect.cmd"},
         "watch action=collect.cmd pid=4711 trigger=[cpu>80,heap>90]"},
        {{"pids", "-d"}, "pids debug=true"},
        {{"p", "extra"}, "pids"},
        {{"w", "-t", R"("cpu>80,x", y,"z""q")", "--prof", "p", "-o", "0", "-p", "1"},
         R"(watch occurrences=0 pid=1 prof=p trigger=["cpu>80,x"," y","z""q"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::LogCapture log;
        // The server keeps its requests across the cases, so the command just sent is found by
        // comparing with the count before.
        const auto before = SentCommands().size();
        Execute(c.args);
        const auto sent = SentCommands();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.text);
        EXPECT_TRUE(log.Has("INFO Version 1.1.0")) << log.Text();
    }
}

TEST_F(UpdateOffer, IsMadeOnlyWhenAllFourConditionsHold) {
    // The rows marked true are offered an update; each other row breaks one condition: script
    // mode, the update command itself, the help command, or running as the detached copy.
    const struct {
        std::vector<std::string> args;
        bool detachedCopy;
        bool offered;
    } cases[] = {
        {{"pids"}, false, true},
        {{"pids", "--script"}, false, false},
        {{"update"}, false, false},
        {{"u", "extra"}, false, false},
        {{"help", "watch"}, false, false},
        {{"pids"}, true, false},
        {{"watch", "-t", "cpu>80", "-a", "x"}, false, true},  // before the missing --pid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) +
                     " detached copy=" + std::to_string(c.detachedCopy));
        fake.Daemonizer.DetachedCopy = c.detachedCopy;
        test::LogCapture log;
        const auto before = server.Requests().size();
        Execute(c.args);
        // An offer costs a single request here, because the empty release list leaves nothing to
        // download.
        EXPECT_EQ(server.Requests().size(), before + (c.offered ? 1 : 0));
        EXPECT_EQ(log.Has("INFO Version 1.1.0"), c.offered) << log.Text();
    }
}

TEST_F(UpdateOffer, AsksBeforeInstallingAndDefaultsToNo) {
    Answer(NewerRelease());
    // The "yes" case has to stay last: it replaces the file that the cases before it expect to
    // find unchanged.
    const struct {
        const char* name;
        std::vector<std::string> keys;
        bool interactive;
        bool installed;
    } cases[] = {
        {"enter takes the default", {"\r"}, true, false},
        {"no", {"n\r"}, true, false},
        {"input ends", {}, true, false},
        {"no terminal", {"y\r"}, false, false},
        {"yes", {"y\r"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Terminal = fakes::FakeTerminal(c.keys);
        fakes::FakeTerminal& keys = fake.Terminal;
        // Must follow the assignment above, which replaces the whole terminal together with this
        // flag.
        keys.Interactive = c.interactive;
        test::LogCapture log;
        const auto result = selfUpdate(platform, "1.1.0", "trevlin", "", pids);
        // Declining, running out of input and having no terminal all count as success with the
        // value false; none of them is reported as an error.
        ASSERT_TRUE(result) << result.error().Message;
        EXPECT_EQ(*result, c.installed);
        if (c.interactive) {
            EXPECT_NE(keys.Output.find("New version 1.2.0 found (current 1.1.0). Do you want to "
                                       "update?"),
                      std::string::npos)
                << keys.Output;
        }
        if (c.installed) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of two
            // executables.
            EXPECT_TRUE(test::ReadFile(exe) == newBuild);
            EXPECT_EQ(log.Entries(),
                      (std::vector<std::string>{"INFO Updating to version 1.2.0...",
                                                "INFO Application updated to version 1.2.0",
                                                "INFO CHANGELOG\nfaster checks"}));
        } else {
            EXPECT_EQ(test::ReadFile(exe), "old build");
            EXPECT_TRUE(log.Entries().empty()) << log.Text();
        }
    }
}

TEST_F(UpdateOffer, AFailedInstallationIsAWarningAndTheCommandRuns) {
    Answer(NewerRelease());
    // A directory where the executable should be cannot be replaced by a file.
    std::filesystem::remove(exe);
    // The inner directory keeps the one at exe from being empty, so it cannot simply be removed to
    // make room either.
    std::filesystem::create_directories(exe + "/keep");
    fake.Terminal = fakes::FakeTerminal({"y\r"});
    test::LogCapture log;
    // Returns nothing to check: the failed installation shows only in the log, and the caller goes
    // on to run its command.
    OfferUpdate(platform, pids);
    ASSERT_FALSE(log.Entries().empty());
    // Only the beginning is compared, since the reason after the last colon comes from the failed
    // operation. The message names the versioned file beside the program, so the user can finish
    // the update by renaming it.
    EXPECT_TRUE(
        log.Entries().back().starts_with("WARN Failed to update, install error, try "
                                         "renaming the file " +
                                         exe + "_v1.2.0.exe to " + exe + ": "))
        << log.Text();
}

}  // namespace
}  // namespace trevlin::cmd
