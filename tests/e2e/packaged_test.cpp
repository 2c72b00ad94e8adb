// A build without self-update, as a package manager ships it (see tests/CMakeLists.txt): it never
// asks its update service, which here is the tests' local one offering a newer release, and says
// where its updates come from.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "selfupdater/code.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view note = "Updates of this build come from the system's package manager.";

// Each test gets its own server and its own copy of the program. The tests run the copy, check
// what it prints, then read the server's request list, so even a query that leaves no trace in the
// output is caught.
class PackagedBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and keeps the test body from running, so no test reads
        // an empty server.
        ASSERT_TRUE(StartInTurn(
            server, TREVLIN_UPDATE_E2E_PORT,
            [](HttpsServer& s) {
                // The offer carries this build's own OS and architecture, so it cannot be passed
                // over as meant for another platform. Doubled braces are fmt's escape for literal
                // ones.
                s.Get("/assets/latest", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content(fmt::format(R"([{{"version":"1.2.0","os":"{}","arch":"{}",)"
                                                R"("name":"trevlin","path":"/dl/trevlin-1.2.0"}}])",
                                                selfupdater::BuildOS(), selfupdater::BuildArch()),
                                    "application/json");
                });
                s.Get("/dl/trevlin-1.2.0", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("#!/bin/sh\necho replaced\n", "application/octet-stream");
                });
            }))
            << "port " << TREVLIN_UPDATE_E2E_PORT << " stays taken";
        // copy_file creates no directories, so bin must exist first.
        fs::create_directories(fs::path(exe).parent_path());
        fs::copy_file(TREVLIN_PACKAGED_E2E_BINARY, exe);
        // Read before any run, as the baseline for finding a replaced executable.
        original = ReadFile(exe);
    }

    /// The log lines of a run's standard error, colours removed.
    static std::vector<std::string> LogLines(const RunResult& r) {
        std::vector<std::string> lines;
        const std::string err = StripColours(r.Err);
        std::size_t at = 0;
        while (at < err.size()) {
            const std::size_t end = err.find('\n', at);
            // Without a final newline end is npos; the huge count is clamped by substr to the rest
            // of the text. "a\n\nb\n" gives "a", "" and "b", with no empty entry after the last
            // newline.
            lines.push_back(err.substr(at, end - at));
            at = end == std::string::npos ? err.size() : end + 1;
        }
        return lines;
    }

    std::optional<HttpsServer> server;
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string exe = dir.File("bin/trevlin");
    std::string original;
};

TEST_F(PackagedBuild, UpdateSaysWhereUpdatesComeFromAndAsksNothing) {
    for (const std::string command : {"update", "u"}) {
        SCOPED_TRACE(command);
        const RunResult r = RunProgram(exe, {command});
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const auto lines = LogLines(r);
        ASSERT_EQ(lines.size(), 1u) << r.Err;
        // regex_match must cover the whole line, including the space at its end, as in "INFO[0000]
        // text ".
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(INFO\[\d{4}\] (.*) )")) &&
                    lines[0].find(note) != std::string::npos)
            << lines[0];
    }
    EXPECT_TRUE(server->Requests().empty());
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binaries.
    EXPECT_TRUE(ReadFile(exe) == original);
}

TEST_F(PackagedBuild, NoOfferBeforeOtherCommands) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"pids"},
        {"watch", "-p", "1", "-t", "time=1", "-a", "true", "--test"},
        {"help", "watch"},
    };
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.front());
        const RunResult r = RunProgram(exe, args);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_EQ(StripColours(r.Err).find("Version 1.1.0"), std::string::npos) << r.Err;
    }
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(PackagedBuild, VersionSaysWhereUpdatesComeFrom) {
    const RunResult r = RunProgram(exe, {"--version"});
    EXPECT_EQ(r.ExitStatus, 0);
    // The newlines pin the layout: the version starts a line, the note is the very next one, and
    // an empty line follows.
    EXPECT_NE(r.Out.find(fmt::format("\ntrevlin version 1.1.0\n{}\n\n", note)), std::string::npos)
        << r.Out;
    EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace trevlin::test
