// The update check, download and install against a real local HTTPS service that misbehaves: the
// check stalls or answers garbage, an oversized body or a release whose path leads elsewhere; the
// download is cut short, empty, too long, endless, not an executable for this machine, or does
// not match the release's size or digest. Each time the update fails saying why, the executable
// is byte for byte what it was and nothing is put beside it. The bounds are small here, so that
// the rows that reach them stay quick; tests/e2e/updateFaults_test.cpp runs a few rows through
// the built binary with the bounds it is built with.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/files.hpp"
#include "selfupdater/updater.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/support/faultyService.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::selfupdater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultStage;
using test::FaultyAnswer;
using test::NewBuildBytes;
using test::ReleaseList;

/// The download bound of these tests: a little above the new build, which passes it.
std::uint64_t bound() { return NewBuildBytes().size() + 4096; }

struct Fault {
    std::string name;
    FaultStage stage;
    FaultyAnswer check;
    /// What the service answers to the download; unset when the download must not be asked for.
    FaultyAnswer download;
    /// Appears in the error of the check or of the install.
    std::string reason;
    /// The limits of the whole check and of the whole download: short only for the rows that
    /// run into them, generous elsewhere so that a loaded machine does not.
    std::chrono::milliseconds checkTimeout = 30s;
    std::chrono::seconds downloadTimeLimit = 60s;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::vector<Fault> faults() {
    const std::string& build = NewBuildBytes();
    std::string padded = build;
    padded.resize(bound() + 1, '\0');  // still a runnable executable, one byte above the bound
    const std::string half = build.substr(0, build.size() / 2);
    const std::string size = fmt::format(R"(,"size":{})", build.size());
    const std::string atOtherHost = "@localhost:443/dl/trevlin-1.2.0";
    const std::string arch(BuildArch());
    using test::AnswerList;
    using test::SendChunked;
    using test::SendUnannounced;
    using test::SendWhole;
    return {
        {"Stall",
         FaultStage::Check,
         [](test::HttpsServer& s, httplib::Response&) { s.WaitForStop(); },
         {},
         "can't do request ",
         1s},
        {"Garbage",
         FaultStage::Check,
         [](test::HttpsServer&, httplib::Response& res) {
             res.set_content("\x89PNG\r\n\x1a\n[{\"version\":", "application/json");
         },
         {},
         "unmarshaling, "},
        {"HugeAnswer",
         FaultStage::Check,
         [](test::HttpsServer&, httplib::Response& res) {
             // A valid list, padded past the largest answer the check reads.
             const std::string list = ReleaseList();
             res.set_content(list.substr(0, list.size() - 1) + "," +
                                 std::string(MaxCheckAnswerBytes + 1024, ' ') + "]",
                             "application/json");
         },
         {},
         fmt::format("unmarshaling, answer is larger than {} bytes", MaxCheckAnswerBytes)},
        {"PathAtAnotherHost", FaultStage::Check, AnswerList(ReleaseList("", atOtherHost)),
         SendWhole(build),
         "release 1.2.0 has the path \"" + atOtherHost +
             "\", not a path on the update service: it does not start with \"/\""},
        {"CutDownload", FaultStage::Transfer, AnswerList(ReleaseList()), test::SendCutShort(),
         "downloading release: copying body: "},
        {"Endless", FaultStage::Transfer, AnswerList(ReleaseList()), test::SendEndlessly(),
         "downloading release: copying body: Operation timed out after ", 30s, 1s},
        {"EmptyWithLengthZero", FaultStage::Refused, AnswerList(ReleaseList()), SendWhole(""),
         "checking download: the download is empty; nothing installed"},
        {"CutShortUnannounced", FaultStage::Refused, AnswerList(ReleaseList()),
         SendUnannounced(build.substr(0, 12)),
         "checking download: the download is no executable for " + arch +
             ": 12 bytes are too few for an ELF header"},
        {"CutInHalfUnannounced", FaultStage::Refused, AnswerList(ReleaseList()),
         SendUnannounced(half),
         fmt::format("its section headers lie beyond its end at {} bytes", half.size())},
        {"ShorterThanItsSize", FaultStage::Refused, AnswerList(ReleaseList(size)),
         SendUnannounced(half),
         fmt::format("checking download: the download has {} bytes, the release states {}",
                     half.size(), build.size())},
        {"LongerThanItsSize", FaultStage::Refused, AnswerList(ReleaseList(size)),
         SendChunked(build + std::string(100 * 1024, '\0')),
         fmt::format("downloading release: the answer is longer than the release's size of {} "
                     "bytes",
                     build.size())},
        {"ForeignMachine", FaultStage::Refused, AnswerList(ReleaseList()),
         SendWhole(test::ForeignBuildBytes()),
         "checking download: the download is no executable for " + arch +
             ": it is built for ELF machine "},
        {"Script", FaultStage::Refused, AnswerList(ReleaseList()),
         SendWhole("#!/bin/sh\necho trevlin 1.2.0 installed\n"),
         "it does not start like an ELF file"},
        {"DigestMismatch", FaultStage::Refused,
         AnswerList(ReleaseList(fmt::format(R"(,"sha256":"{}")", std::string(64, '0')))),
         SendWhole(build), "checking download: sha256 digest "},
        {"AboveTheBound", FaultStage::Refused, AnswerList(ReleaseList()), SendChunked(padded),
         fmt::format("downloading release: the answer is longer than the download bound of {} "
                     "bytes",
                     bound())},
        {"AnnouncedAboveTheBound", FaultStage::Refused, AnswerList(ReleaseList()),
         SendWhole(padded),
         fmt::format("downloading release: the answer announces {} bytes, more than the "
                     "download bound of {} bytes",
                     bound() + 1, bound())},
        {"SizeAboveTheBound",
         FaultStage::Refused,
         AnswerList(ReleaseList(fmt::format(R"(,"size":{})", bound() + 1))),
         {},
         fmt::format("downloading release: the release's size {} is above the download bound "
                     "of {} bytes",
                     bound() + 1, bound())},
    };
}

class UpdateFaults : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        const Fault& fault = GetParam();
        server.Get("/assets/latest",
                   [this, &fault](const httplib::Request&, httplib::Response& res) {
                       fault.check(server, res);
                   });
        server.Get("/dl/trevlin-1.2.0",
                   [this, &fault](const httplib::Request&, httplib::Response& res) {
                       ++downloads;
                       if (fault.download) {
                           fault.download(server, res);
                       } else {
                           res.status = 404;
                       }
                   });
        ASSERT_TRUE(server.Start());
        fs::create_directories(tmp);
        dir.WriteFile("bin/trevlin", "#!/bin/sh\necho trevlin 1.1.0\n");
        original = test::ReadFile(exe);
        host.ExecutableAnswer = exe;
        host.TempDirAnswer = tmp;
    }

    /// What the fault left in the temporary directory (ExpectTemporaryFiles).
    void expectTemporaryFiles() const { test::ExpectTemporaryFiles(tmp, GetParam().stage); }

    test::TempDir dir;
    std::string tmp = dir.File("tmp");
    std::string exe = dir.File("bin/trevlin");
    std::string original;
    std::atomic<int> downloads = 0;
    fakes::FakeHost host;
    platform::LinuxFiles files;
    // Last, so that it stops (and wakes a stalled handler) before the rest goes.
    test::HttpsServer server;
};

TEST_P(UpdateFaults, TheUpdateFailsSayingWhyAndLeavesTheExecutableAlone) {
    const Fault& fault = GetParam();
    auto updater = New(host, files,
                       {WithBaseURL(server.BaseURL()), WithCABundle(test::HttpsServer::CABundle()),
                        WithDownloadLimits(bound(), fault.downloadTimeLimit)});
    updater.httpClient.Timeout = fault.checkTimeout;
    Code code = NewCode(host, "trevlin", "");

    const auto found = updater.GetUpdate("1.1.0", &code);
    std::string failure;
    if (fault.stage == FaultStage::Check) {
        ASSERT_FALSE(found) << "found " << (found->has_value() ? (*found)->Version : "none");
        failure = found.error().Message;
    } else {
        ASSERT_TRUE(found) << found.error().Message;
        ASSERT_TRUE(found->has_value());
        const auto applied = updater.ApplyRelease(**found);
        ASSERT_FALSE(applied);
        failure = applied.error().Message;
    }
    EXPECT_NE(failure.find(fault.reason), std::string::npos) << failure;
    EXPECT_TRUE(test::ReadFile(exe) == original);
    expectTemporaryFiles();
    // A fault of the check, or a release refused before any download, asks for no download.
    if (fault.stage == FaultStage::Check || !fault.download) {
        EXPECT_EQ(downloads.load(), 0);
    } else {
        EXPECT_EQ(downloads.load(), 1);
    }
    // Nothing beside the executable either: no side-by-side build was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(exe).parent_path()),
                            fs::directory_iterator{}),
              1);
}

INSTANTIATE_TEST_SUITE_P(Service, UpdateFaults, ::testing::ValuesIn(faults()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace trevlin::selfupdater
