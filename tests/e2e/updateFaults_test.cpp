// The update paths of the tool's test build (whose update service is a local HTTPS service on a
// fixed loopback port, with a small download bound and time limit, see tests/CMakeLists.txt) while
// the service misbehaves: the check stalls or answers garbage, an oversized body or a release
// whose path leads elsewhere; the download is cut short, empty, too long, endless, not an
// executable for this machine, or does not match the release's size or digest. Every time the
// command ends normally with the documented message, the reason is in the debug log, the
// executable is byte for byte what it was and nothing is put beside it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "selfupdater/code.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using Handler = HttpsServer::Handler;

constexpr std::size_t bound = TREVLIN_UPDATE_E2E_MAX_DOWNLOAD_BYTES;

/// A real executable for this machine, the build the service hands out.
const std::string& newBuild() {
    static const std::string bytes = ReadFile(TREVLIN_TEST_NEW_BUILD);
    return bytes;
}

/// The new build, made for another machine: its ELF e_machine field (bytes 18 and 19) changed.
std::string foreignBuild() {
    std::string bytes = newBuild();
    std::uint16_t machine = 0;
    std::memcpy(&machine, bytes.data() + 18, sizeof machine);
    machine = machine == 62 ? 183 : 62;  // x86-64 and AArch64
    std::memcpy(bytes.data() + 18, &machine, sizeof machine);
    return bytes;
}

/// A valid release list; fields are added to the release, path replaces its path.
std::string releaseList(const std::string& fields = "",
                        const std::string& path = "/dl/trevlin-1.2.0") {
    return fmt::format(R"([{{"version":"1.2.0","os":"{}","arch":"{}","name":"trevlin",)"
                       R"("path":"{}"{}}}])",
                       selfupdater::BuildOS(), selfupdater::BuildArch(), path, fields);
}

/// Where a fault stops the update, which decides what is left in the temporary directory.
enum class Stage {
    Check,     ///< the update check fails: nothing is downloaded or asked
    Transfer,  ///< the download's transfer fails: its partial file is left behind
    Refused,   ///< the download is refused by a bound or a check: its file is removed
};

struct Fault {
    std::string name;
    Stage stage;
    /// What the service answers to the check (given the server, for a stall).
    std::function<void(HttpsServer&, httplib::Response&)> check;
    /// What it answers to the download; unset when the download must not be asked for.
    std::function<void(HttpsServer&, httplib::Response&)> download;
    /// Appears in a debug line of `update -d` and in the offer's warning.
    std::string reason;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::function<void(HttpsServer&, httplib::Response&)> answerList(std::string list) {
    return
        [list](HttpsServer&, httplib::Response& res) { res.set_content(list, "application/json"); };
}

/// Sends body with its length announced.
std::function<void(HttpsServer&, httplib::Response&)> sendWhole(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    };
}

/// Sends body without a Content-Length, then ends the connection, so a cut body ends like a whole
/// one.
std::function<void(HttpsServer&, httplib::Response&)> sendUnannounced(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        res.set_content_provider("application/octet-stream",
                                 [body](std::size_t offset, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;
                                     }
                                     sink.write(body.data(), body.size());
                                     return true;
                                 });
    };
}

/// Sends body in chunks, without a Content-Length.
std::function<void(HttpsServer&, httplib::Response&)> sendChunked(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
                sink.write(body.data() + offset, n);
                return true;
            });
    };
}

std::vector<Fault> faults() {
    const std::string atOtherHost =
        fmt::format("@localhost:{}/dl/trevlin-1.2.0", TREVLIN_UPDATE_E2E_PORT);
    std::string padded = newBuild();
    padded.resize(bound + 1, '\0');  // still a runnable executable, one byte above the bound
    const std::string half = newBuild().substr(0, newBuild().size() / 2);
    const std::string size = fmt::format(R"(,"size":{})", newBuild().size());
    return {
        {"Stall",
         Stage::Check,
         [](HttpsServer& s, httplib::Response&) { s.WaitForStop(); },
         {},
         "update check failed: can't do request "},
        {"Garbage",
         Stage::Check,
         [](HttpsServer&, httplib::Response& res) {
             res.set_content("\x89PNG\r\n\x1a\n[{\"version\":", "application/json");
         },
         {},
         "update check failed: unmarshaling, "},
        {"HugeAnswer",
         Stage::Check,
         [](HttpsServer&, httplib::Response& res) {
             // A valid list, padded past the largest answer the check reads.
             const std::string list = releaseList();
             res.set_content(
                 list.substr(0, list.size() - 1) + "," + std::string(3 * 1024 * 1024, ' ') + "]",
                 "application/json");
         },
         {},
         "update check failed: unmarshaling, answer is larger than "},
        {"PathAtAnotherHost", Stage::Check, answerList(releaseList("", atOtherHost)),
         sendWhole(newBuild()),
         "update check failed: release 1.2.0 has the path \"" + atOtherHost +
             "\", not a path on the update service: it does not start with \"/\""},
        {"CutDownload", Stage::Transfer, answerList(releaseList()),
         [](HttpsServer&, httplib::Response& res) {
             // Promises a megabyte, sends a little, then ends the connection.
             res.set_content_provider(1024 * 1024, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false;
                                          }
                                          const std::string part(4096, 'x');
                                          sink.write(part.data(), part.size());
                                          return true;
                                      });
         },
         "downloading release: copying body: "},
        {"Endless", Stage::Transfer, answerList(releaseList()),
         [](HttpsServer& s, httplib::Response& res) {
             // Far above the stall rate, never done: only the time limit ends it.
             res.set_content_provider("application/octet-stream",
                                      [&s](std::size_t offset, httplib::DataSink& sink) {
                                          if (s.WaitForStopFor(std::chrono::milliseconds(100))) {
                                              return false;
                                          }
                                          sink.write(newBuild().data() + offset % 1024, 16);
                                          return true;
                                      });
         },
         "downloading release: copying body: Operation timed out after "},
        {"EmptyWithLengthZero", Stage::Refused, answerList(releaseList()), sendWhole(""),
         "checking download: the download is empty; nothing installed"},
        {"CutShortUnannounced", Stage::Refused, answerList(releaseList()),
         sendUnannounced(newBuild().substr(0, 12)),
         "checking download: the download is no executable for " +
             std::string(selfupdater::BuildArch()) + ": 12 bytes are too few for an ELF header"},
        {"CutInHalfUnannounced", Stage::Refused, answerList(releaseList()), sendUnannounced(half),
         fmt::format("its section headers lie beyond its end at {} bytes", half.size())},
        {"ShorterThanItsSize", Stage::Refused, answerList(releaseList(size)), sendUnannounced(half),
         fmt::format("checking download: the download has {} bytes, the release states {}",
                     half.size(), newBuild().size())},
        {"LongerThanItsSize", Stage::Refused, answerList(releaseList(size)),
         sendChunked(newBuild() + std::string(100 * 1024, '\0')),
         fmt::format("downloading release: the answer is longer than the release's size of {} "
                     "bytes",
                     newBuild().size())},
        {"ForeignMachine", Stage::Refused, answerList(releaseList()), sendWhole(foreignBuild()),
         "checking download: the download is no executable for " +
             std::string(selfupdater::BuildArch()) + ": it is built for ELF machine "},
        {"Script", Stage::Refused, answerList(releaseList()),
         sendWhole("#!/bin/sh\necho trevlin 1.2.0 installed\n"),
         "it does not start like an ELF file"},
        {"DigestMismatch", Stage::Refused,
         answerList(releaseList(fmt::format(R"(,"sha256":"{}")", std::string(64, '0')))),
         sendWhole(newBuild()), "checking download: sha256 digest "},
        {"AboveTheBound", Stage::Refused, answerList(releaseList()), sendChunked(padded),
         fmt::format("downloading release: the answer is longer than the download bound of {} "
                     "bytes",
                     bound)},
        {"AnnouncedAboveTheBound", Stage::Refused, answerList(releaseList()), sendWhole(padded),
         fmt::format("downloading release: the answer announces {} bytes, more than the "
                     "download bound of {} bytes",
                     bound + 1, bound)},
        {"SizeAboveTheBound",
         Stage::Refused,
         answerList(releaseList(fmt::format(R"(,"size":{})", bound + 1))),
         {},
         fmt::format("downloading release: the release's size {} is above the download bound "
                     "of {} bytes",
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

    /// A failed transfer leaves its temporary file behind, owner-only and partly written; every
    /// other fault leaves nothing, whether it came before the download or refused it.
    void expectTemporaryFiles() const {
        std::vector<fs::directory_entry> left(fs::directory_iterator(tmp),
                                              fs::directory_iterator{});
        if (GetParam().stage != Stage::Transfer) {
            EXPECT_TRUE(left.empty());
            return;
        }
        ASSERT_EQ(left.size(), 1U);
        EXPECT_TRUE(left[0].path().filename().string().starts_with("update-"));
        EXPECT_EQ(left[0].status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }

    /// A fault of the check, or a release refused before any download, asks for no download.
    void expectDownloads() const {
        if (GetParam().stage == Stage::Check || !GetParam().download) {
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
    if (GetParam().stage != Stage::Check) {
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
