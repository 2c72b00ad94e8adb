// The update paths of the tool's test build (whose update service is a local HTTPS service on a
// fixed loopback port, with a small download bound and time limit, see tests/CMakeLists.txt) while
// the service misbehaves, through the binary: `update -d` and the automatic offer. Every time the
// command ends normally with the documented message, the reason is in the debug log, the
// executable is byte for byte what it was and nothing is put beside it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/faultyService.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t bound = TREVLIN_UPDATE_E2E_MAX_DOWNLOAD_BYTES;

struct Fault {
    std::string name;
    FaultStage stage;
    /// What the service answers to the check.
    FaultyAnswer check;
    /// What it answers to the download; unset when the download must not be asked for.
    FaultyAnswer download;
    /// Appears in a debug line of `update -d` and in the offer's warning.
    std::string reason;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// One row for each way the command ends after a fault: the check fails, the transfer fails, the
// download is refused; and the two rows that reach the bound and the time limit this binary is
// built with. Every fault of the table is tested against the updater itself in
// tests/selfupdater/updateFaults_test.cpp.
std::vector<Fault> faults() {
    std::string padded = NewBuildBytes();
    padded.resize(bound + 1, '\0');
    return {
        {"Garbage",
         FaultStage::Check,
         [](HttpsServer&, httplib::Response& res) {
             res.set_content("\x89PNG\r\n\x1a\n[{\"version\":", "application/json");
         },
         {},
         "update check failed: unmarshaling, "},
        {"CutDownload", FaultStage::Transfer, AnswerList(ReleaseList()), SendCutShort(),
         "downloading release: copying body: "},
        {"Endless", FaultStage::Transfer, AnswerList(ReleaseList()), SendEndlessly(),
         "downloading release: copying body: Operation timed out after "},
        {"AnnouncedAboveTheBound", FaultStage::Refused, AnswerList(ReleaseList()),
         SendWhole(padded),
         fmt::format("downloading release: the answer announces {} bytes, more than the "
                     "download bound of {} bytes",
                     bound + 1, bound)},
    };
}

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

    void serve(HttpsServer& s, const Fault& fault) {
        s.Get("/assets/latest", [&s, fault](const httplib::Request&, httplib::Response& res) {
            fault.check(s, res);
        });
        s.Get("/dl/trevlin-1.2.0",
              [this, &s, fault](const httplib::Request&, httplib::Response& res) {
                  ++downloads;
                  if (fault.download) {
                      fault.download(s, res);
                  } else {
                      res.status = 404;
                  }
              });
    }

    /// What the fault left in the temporary directory (ExpectTemporaryFiles).
    void expectTemporaryFiles() const { ExpectTemporaryFiles(tmp, GetParam().stage); }

    /// A fault of the check, or a release refused before any download, asks for no download.
    void expectDownloads() const {
        if (GetParam().stage == FaultStage::Check || !GetParam().download) {
            EXPECT_EQ(downloads.load(), 0);
        }
    }

    std::optional<HttpsServer> server;
    std::atomic<int> downloads = 0;
    TempDir dir;
    std::string tmp = dir.File("tmp");
    std::string exe = dir.File("bin/trevlin");
    std::string original;
};

/// Whether log holds a debug line that contains text.
bool hasDebugLine(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("DEBU[") && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_P(UpdateFaults, UpdateFailsAndLeavesTheExecutableAlone) {
    RunOptions options;
    options.Env["TMPDIR"] = tmp;
    const RunResult r = RunProgram(exe, {"update", "-d"}, options);
    EXPECT_FALSE(r.TimedOut);
    // An update that could not update is no success.
    EXPECT_EQ(r.ExitStatus, 1) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find("ERRO["), std::string::npos) << err;
    EXPECT_NE(err.find("Update not possible. Please download the new version directly from the "
                       "portal."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Application updated"), std::string::npos) << err;
    EXPECT_TRUE(hasDebugLine(err, GetParam().reason)) << err;
    EXPECT_TRUE(ReadFile(exe) == original);
    expectTemporaryFiles();
    expectDownloads();
    // Nothing beside the executable either: no side-by-side build was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(exe).parent_path()),
                            fs::directory_iterator{}),
              1);
}

TEST_P(UpdateFaults, OfferGivesUpAndTheCommandRuns) {
    if (GetParam().stage != FaultStage::Check) {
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
        const auto warning = out.find("Failed to update, ");
        ASSERT_NE(warning, std::string::npos) << out;
        EXPECT_NE(out.find(GetParam().reason, warning), std::string::npos) << out;
        EXPECT_EQ(out.find("Please retry."), std::string::npos) << out;
        EXPECT_TRUE(ReadFile(exe) == original);
        expectTemporaryFiles();
        expectDownloads();
        return;
    }
    RunOptions options;
    options.Env["TMPDIR"] = tmp;
    const RunResult pids = RunProgram(exe, {"pids"}, options);
    EXPECT_FALSE(pids.TimedOut);
    EXPECT_EQ(pids.ExitStatus, 0) << pids.Err;
    EXPECT_NE(StripColours(pids.Err).find("Version 1.1.0"), std::string::npos) << pids.Err;
    EXPECT_TRUE(ReadFile(exe) == original);
    expectTemporaryFiles();
    expectDownloads();
}

INSTANTIATE_TEST_SUITE_P(Service, UpdateFaults, ::testing::ValuesIn(faults()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace trevlin::test
