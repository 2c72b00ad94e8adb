// The update paths of a build of the tool whose update service is a local HTTPS service on a fixed
// loopback port (see tests/CMakeLists.txt): `update`, and the automatic offer answered on a
// pseudo-terminal. Every run works on a copy of that build, which the update replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/linux/files.hpp"
#include "selfupdater/code.hpp"
#include "selfupdater/updater.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

/// What the service hands out as the new build: an executable that says which build it is.
const std::string newBuild = ReadFile(TREVLIN_TEST_NEW_BUILD);

class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test of every process of this build serves the same port, so they take turns.
        ASSERT_TRUE(StartInTurn(
            server, TREVLIN_UPDATE_E2E_PORT,
            [this](HttpsServer& s) {
                s.Get("/assets/latest", [this](const httplib::Request&, httplib::Response& res) {
                    std::lock_guard lock(mutex);
                    res.status = status;
                    res.set_content(
                        fmt::format(R"([{{"version":"{}","os":"{}","arch":"{}",)"
                                    R"("name":"trevlin","path":"/dl/trevlin-1.2.0"{}}}])",
                                    version, selfupdater::BuildOS(), selfupdater::BuildArch(),
                                    releaseFields),
                        "application/json");
                });
                s.Get("/dl/trevlin-1.2.0", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content(newBuild, "application/octet-stream");
                });
            }))
            << "port " << TREVLIN_UPDATE_E2E_PORT << " stays taken";
        fs::create_directories(tmp);
        fs::create_directories(fs::path(exe).parent_path());
        fs::copy_file(TREVLIN_UPDATE_E2E_BINARY, exe);
        original = ReadFile(exe);
    }

    /// The Code of the last check the service received, decoded.
    nlohmann::json LastCode() {
        const auto requests = server->Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (const auto code = it->find("Code"); code != it->end()) {
                return nlohmann::json::parse(DecodeBase64(code->second), nullptr, false);
            }
        }
        return {};
    }

    std::optional<HttpsServer> server;
    std::mutex mutex;
    int status = 200;
    /// The version of the release the service lists.
    std::string version = "1.2.0";
    /// Further members of the release the service lists.
    std::string releaseFields;
    TempDir dir;
    std::string tmp = dir.File("tmp");
    std::string exe = dir.File("bin/trevlin");
    std::string original;

    RunOptions WithTmp() const {
        RunOptions options;
        options.Env["TMPDIR"] = tmp;
        return options;
    }
};

TEST_F(UpdateEndToEnd, UpdateInstallsIntoTheRunningCopy) {
    {
        // The release states the build's size and digest, and the download has both.
        std::lock_guard lock(mutex);
        platform::LinuxFiles files;
        releaseFields =
            fmt::format(R"(,"size":{},"sha256":"{}")", newBuild.size(),
                        selfupdater::internal::fileSHA256(files, TREVLIN_TEST_NEW_BUILD).value());
    }
    const RunResult r = RunProgram(exe, {"update"}, WithTmp());
    EXPECT_EQ(r.ExitStatus, 0);
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find("Current version 1.1.0."), std::string::npos) << err;
    EXPECT_NE(err.find("New version 1.2.0 found. Updating..."), std::string::npos) << err;
    EXPECT_NE(err.find("Application updated to version 1.2.0"), std::string::npos) << err;

    EXPECT_TRUE(ReadFile(exe) == newBuild);
    EXPECT_EQ(fs::status(exe).permissions(), static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(RunProgram(exe, {}).Out, "trevlin 1.2.0 installed\n");

    const auto code = LastCode();
    ASSERT_TRUE(code.is_object());
    EXPECT_EQ(code["command"], "");
    EXPECT_EQ(code["tool_version"], "");
}

TEST_F(UpdateEndToEnd, UpdateAgainstAFailingServiceFails) {
    {
        std::lock_guard lock(mutex);
        status = 500;
    }
    const RunResult r = RunProgram(exe, {"u"}, WithTmp());
    EXPECT_EQ(r.ExitStatus, 1);
    const std::string err = StripColours(r.Err);
    const auto at = err.find(
        "] Update not possible. Please download the new version directly from the portal.");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(err.rfind('\n', at) + 1, 5), "ERRO[") << err;
    EXPECT_TRUE(ReadFile(exe) == original);
}

TEST_F(UpdateEndToEnd, UpdateWhenUpToDateSucceeds) {
    {
        std::lock_guard lock(mutex);
        version = "1.1.0";
    }
    const RunResult r = RunProgram(exe, {"update"}, WithTmp());
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(StripColours(r.Err).find("Current version is up-to-date."), std::string::npos)
        << r.Err;
    EXPECT_TRUE(ReadFile(exe) == original);
}

TEST_F(UpdateEndToEnd, TheOfferIsAnsweredOnTheTerminal) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message;
    const std::string listed = fmt::format("{} 4.2.2 {}", runtime->Pid(), runtime->Home());

    const struct {
        const char* answer;
        bool installed;
    } cases[] = {{"n\r", false}, {"y\r", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove(exe);
        fs::copy_file(TREVLIN_UPDATE_E2E_BINARY, exe);
        PtyOptions options;
        options.ExtraEnv = {"TMPDIR=" + tmp};
        auto pty = PtyProcess::Spawn({exe, "pids"}, options);
        ASSERT_TRUE(pty.Expect("New version 1.2.0 found (current 1.1.0). Do you want to update?"))
            << pty.Output();
        pty.Send(c.answer);
        const auto ended = pty.Wait();
        ASSERT_TRUE(ended.has_value()) << pty.Output();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << pty.Output();

        const std::string out = StripColours(pty.Output());
        EXPECT_EQ(out.find("Please retry.") != std::string::npos, c.installed) << out;
        // The command runs only when nothing was installed.
        EXPECT_EQ(out.find(listed) != std::string::npos, !c.installed) << out;
        EXPECT_TRUE(ReadFile(exe) == (c.installed ? newBuild : original));

        const auto code = LastCode();
        ASSERT_TRUE(code.is_object());
        EXPECT_EQ(code["command"], "pids");
        EXPECT_EQ(code["tool_version"], "1.1.0");
        EXPECT_GE(code["total_runtimes"].get<int>(), 1);
    }
}

}  // namespace
}  // namespace trevlin::test
