// The update paths of the tool's test build (whose update service is a local HTTPS service on a
// fixed loopback port, see tests/CMakeLists.txt) while the service misbehaves: it stalls, answers
// garbage or an oversized body, or cuts the download short. Every time the command ends normally
// with the documented message, the executable is byte for byte what it was and nothing is put
// beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "selfupdater/code.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

const std::string releaseList =
    fmt::format(R"([{{"version":"1.2.0","os":"{}","arch":"{}","name":"trevlin",)"
                R"("path":"/dl/trevlin-1.2.0"}}])",
                selfupdater::BuildOS(), selfupdater::BuildArch());

enum class Fault { Stall, Garbage, HugeAnswer, CutDownload };

class UpdateFaults : public ::testing::TestWithParam<Fault> {
  protected:
    void SetUp() override {
        // Every test of this build serves the same port, so they take turns.
        ASSERT_TRUE(StartInTurn(server, TREVLIN_UPDATE_E2E_PORT,
                                [this](HttpsServer& s) { serve(s, GetParam()); }))
            << "port " << TREVLIN_UPDATE_E2E_PORT << " stays taken";
        fs::create_directories(tmp);
        fs::create_directories(fs::path(exe).parent_path());
        fs::copy_file(TREVLIN_UPDATE_E2E_BINARY, exe);
        original = ReadFile(exe);
    }

    void serve(HttpsServer& s, Fault fault) {
        s.Get("/assets/latest", [&s, fault](const httplib::Request&, httplib::Response& res) {
            switch (fault) {
                case Fault::Stall:
                    s.WaitForStop();
                    return;
                case Fault::Garbage:
                    res.set_content("\x89PNG\r\n\x1a\n[{\"version\":", "application/json");
                    return;
                case Fault::HugeAnswer:
                    // A valid list, padded past the largest answer the check reads.
                    res.set_content(releaseList.substr(0, releaseList.size() - 1) + "," +
                                        std::string(3 * 1024 * 1024, ' ') + "]",
                                    "application/json");
                    return;
                default:
                    res.set_content(releaseList, "application/json");
            }
        });
        s.Get("/dl/trevlin-1.2.0", [](const httplib::Request&, httplib::Response& res) {
            // Promises a megabyte, sends a little, then ends the connection.
            res.set_content_provider(
                1024 * 1024, "application/octet-stream",
                [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0) {
                        return false;
                    }
                    const std::string part(4096, 'x');
                    sink.write(part.data(), part.size());
                    return true;
                });
        });
    }

    /// A failed download leaves its temporary file behind, owner-only and partly written; every
    /// other fault fails before the download starts and leaves nothing.
    void expectTemporaryFilesLeft() const {
        std::vector<fs::directory_entry> left(fs::directory_iterator(tmp), fs::directory_iterator{});
        if (GetParam() != Fault::CutDownload) {
            EXPECT_TRUE(left.empty());
            return;
        }
        ASSERT_EQ(left.size(), 1U);
        EXPECT_TRUE(left[0].path().filename().string().starts_with("update-"));
        EXPECT_EQ(left[0].status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_LE(left[0].file_size(), 4096U);
    }

    std::optional<HttpsServer> server;
    TempDir dir;
    std::string tmp = dir.File("tmp");
    std::string exe = dir.File("bin/trevlin");
    std::string original;
};

TEST_P(UpdateFaults, UpdateEndsNormallyAndLeavesTheExecutableAlone) {
    RunOptions options;
    options.Env["TMPDIR"] = tmp;
    const RunResult r = RunProgram(exe, {"update"}, options);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find("Update not possible. Please download the new version directly from the "
                       "portal."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Application updated"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(exe), original);
    expectTemporaryFilesLeft();
    // Nothing beside the executable either: no side-by-side build was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(exe).parent_path()),
                            fs::directory_iterator{}),
              1);
}

TEST_P(UpdateFaults, OfferGivesUpAndTheCommandRuns) {
    if (GetParam() == Fault::CutDownload) {
        // The check succeeds, so the offer asks first; the download fails after the yes.
        PtyOptions options;
        options.ExtraEnv = {"TMPDIR=" + tmp};
        auto pty = PtyProcess::Spawn({exe, "pids"}, options);
        ASSERT_TRUE(pty.Expect("Do you want to update?")) << pty.Output();
        pty.Send("y\r");
        const auto ended = pty.Wait();
        ASSERT_TRUE(ended.has_value()) << pty.Output();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << pty.Output();
        const std::string out = StripColours(pty.Output());
        EXPECT_NE(out.find("Failed to update, "), std::string::npos) << out;
        EXPECT_EQ(out.find("Please retry."), std::string::npos) << out;
        EXPECT_EQ(ReadFile(exe), original);
        expectTemporaryFilesLeft();
        return;
    }
    RunOptions options;
    options.Env["TMPDIR"] = tmp;
    const RunResult pids = RunProgram(exe, {"pids"}, options);
    EXPECT_FALSE(pids.TimedOut);
    EXPECT_EQ(pids.ExitStatus, 0) << pids.Err;
    EXPECT_NE(StripColours(pids.Err).find("Version 1.1.0"), std::string::npos) << pids.Err;
    EXPECT_EQ(ReadFile(exe), original);
}

INSTANTIATE_TEST_SUITE_P(Service, UpdateFaults,
                         ::testing::Values(Fault::Stall, Fault::Garbage, Fault::HugeAnswer,
                                           Fault::CutDownload),
                         [](const auto& param) {
                             switch (param.param) {
                                 case Fault::Stall: return "Stall";
                                 case Fault::Garbage: return "Garbage";
                                 case Fault::HugeAnswer: return "HugeAnswer";
                                 default: return "CutDownload";
                             }
                         });

}  // namespace
}  // namespace trevlin::test
