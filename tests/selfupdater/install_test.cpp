// Download and install against a real local HTTPS service, into a copy of the built binary in a
// temporary directory. After every failure the executable must be byte-identical.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/files.hpp"
#include "selfupdater/updater.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/support/connectProxy.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::selfupdater {
namespace {

namespace fs = std::filesystem;
using test::ConnectProxy;
using test::HttpsServer;
using test::ReadFile;

// A local server offers a new build, and ApplyRelease has to put it over a copy of the current
// binary or leave that copy untouched. The fixture gives each test its own directories and points
// the fake host at them, so the updater works on the copy only. The tests then judge by what is
// left on disk: the bytes of the executable, its mode, and the exact names in the binary and
// temporary directories.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // The directory is listed in no particular order, and callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A path that cannot be examined gives 0, which matches none of the modes expected here. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// Makes a directory unwritable for this process while alive. Root writes anywhere, so as root
/// the effective user becomes nobody instead.
class Unwritable {
public:
    explicit Unwritable(std::string dir) : dir_(std::move(dir)) {
        if (::geteuid() == 0) {
            // Only the effective user changes. The real user stays root, which is what lets the
            // destructor switch back. If the switch fails, the mode change below is tried instead.
            asNobody_ = ::seteuid(65534) == 0;
        }
        if (!asNobody_) {
            ::chmod(dir_.c_str(), 0555);
        }
    }
    // Undoes whichever of the two ways the constructor took. The mode becomes 0755, not whatever
    // it was before, so the class suits only directories that had that mode.
    ~Unwritable() {
        if (asNobody_) {
            (void)!::seteuid(0);
        } else {
            ::chmod(dir_.c_str(), 0755);
        }
    }

private:
    std::string dir_;
    bool asNobody_ = false;
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Only an executable for this machine passes the checks before an install.
        payload = ReadFile(TREVLIN_TEST_NEW_BUILD);
        ASSERT_GT(payload.size(), 1024u);
        server.Get("/dl/ok", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload, "application/octet-stream");
        });
        server.Get("/dl/truncated", [this](const httplib::Request&, httplib::Response& res) {
            // The response announces the full payload length, but the provider delivers half. For
            // 1000 bytes, the first call at offset 0 writes 500, and the next call, at offset 500,
            // returns false and so ends the transfer early.
            res.set_content_provider(
                payload.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset > 0) {
                        return false;  // drops the connection halfway
                    }
                    sink.write(payload.data(), payload.size() / 2);
                    return true;
                });
        });
        ASSERT_TRUE(server.Start());

        // Outside the guard's own 0700 directory may be needed by nobody (see Unwritable).
        ::chmod(root.Path().c_str(), 0755);
        fs::create_directories(tmpDir);
        fs::create_directories(binDir);
        ::chmod(tmpDir.c_str(), 0777);
        fs::copy_file(TREVLIN_BINARY, exe);
        ::chmod(exe.c_str(), 0755);
        // Taken from the copy before any update runs; the failure tests compare against it.
        original = ReadFile(exe);
        ASSERT_FALSE(original.empty());

        host.ExecutableAnswer = exe;
        host.TempDirAnswer = tmpDir;
    }

    // Digest and size stay unset, so a test that cares about the digest adds it itself. The
    // version matters too: it becomes part of the side-by-side name.
    Release ReleaseAt(const std::string& path) {
        Release r;
        r.Version = "1.2.0";
        r.URL = server.BaseURL() + path;
        return r;
    }
    // No base URL is needed, as ReleaseAt already puts the full address into each release.
    SelfUpdater Updater() { return New(host, files, {WithCABundle(HttpsServer::CABundle())}); }

    // The order of these members matters: tmpDir and binDir are built from root, and exe from
    // binDir.
    test::TempDir root;
    std::string tmpDir = root.File("tmp");
    std::string binDir = root.File("bin");
    std::string exe = binDir + "/trevlin";
    std::string original;
    std::string payload;
    // Declared after payload and so destroyed before it, since the handlers read payload through
    // the fixture.
    HttpsServer server;
    fakes::FakeHost host;
    platform::LinuxFiles files;
};

TEST_F(Install, ReplacesTheExecutable) {
    test::LogCapture log(true);
    Release release = ReleaseAt("/dl/ok");
    // The payload's digest, in capitals: hex digits compare without regard to case.
    test::WriteFile(root.File("payload"), payload);
    release.SHA256 = internal::fileSHA256(files, root.File("payload")).value();
    for (auto& c : release.SHA256) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto updater = Updater();
    const auto result = updater.ApplyRelease(release);
    ASSERT_TRUE(result) << result.error().Message;

    // Compared inside EXPECT_TRUE so that a failure does not print two whole binaries.
    EXPECT_TRUE(ReadFile(exe) == payload);
    EXPECT_EQ(modeOf(exe), 0755u);
    EXPECT_TRUE(namesIn(tmpDir).empty());
    EXPECT_EQ(namesIn(binDir), std::vector<std::string>{"trevlin"});

    const auto& lines = log.Entries();
    // Matches the start of a line only, because the rest of the temporary file's name differs from
    // run to run.
    const auto has = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_TRUE(log.Has("DEBU fetch \"" + release.URL + "\""));
    EXPECT_TRUE(log.Has(
        fmt::format("DEBU response 200 OK \u2013 application/octet-stream ({})", payload.size())));
    EXPECT_TRUE(has("DEBU copy to \"" + tmpDir + "/update-"));
    EXPECT_TRUE(has("DEBU downloadFile: " + tmpDir + "/update-"));
    EXPECT_TRUE(has("DEBU Copied file " + tmpDir + "/update-"));
}

TEST_F(Install, DownloadAnswered404InstallsNothingAndLeavesItsFile) {
    auto updater = Updater();
    const auto result = updater.ApplyRelease(ReleaseAt("/dl/missing"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message, "downloading release: 404 Not Found");
    EXPECT_TRUE(ReadFile(exe) == original);
    const auto left = namesIn(tmpDir);
    // The temporary file exists even though no body was saved: it stays behind empty, readable and
    // writable by its owner alone.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("update-"));
    EXPECT_EQ(fs::file_size(tmpDir + "/" + left[0]), 0u);
    EXPECT_EQ(modeOf(tmpDir + "/" + left[0]), 0600u);
}

TEST_F(Install, ThroughAProxyTheServiceAnswerIsJudgedNotTheProxys) {
    ConnectProxy proxy;
    ASSERT_NE(proxy.Port(), 0);
    // Set before the updater is made. The no_proxy variables are cleared as well, because an entry
    // covering the local server would bypass the proxy.
    ASSERT_EQ(::setenv("https_proxy", proxy.URL().c_str(), 1), 0);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto updater = Updater();
    const auto result = updater.ApplyRelease(ReleaseAt("/dl/missing"));
    ::unsetenv("https_proxy");
    // The environment is already restored here, so an ASSERT that ends the test early cannot send
    // later tests through a proxy that is gone.
    EXPECT_GE(proxy.Tunnels(), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message, "downloading release: 404 Not Found");
    EXPECT_TRUE(ReadFile(exe) == original);
}

TEST_F(Install, FailuresLeaveTheExecutableByteIdentical) {
    struct Case {
        const char* name;
        const char* path;
        const char* sha256;
        bool unwritable;
        std::string errorStart;
    };
    // "0000" cannot equal a SHA-256 digest, which has 64 hex digits. The other rows give no
    // digest, so they get past that check and fail for their own reason.
    const Case cases[] = {
        {"digest mismatch", "/dl/ok", "0000", false, "checking download: sha256 digest "},
        {"truncated download", "/dl/truncated", "", false, "downloading release: copying body: "},
        {"unwritable directory", "/dl/ok", "", true, "install error " + tmpDir + "/update-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release release = ReleaseAt(c.path);
        release.SHA256 = c.sha256;
        auto updater = Updater();
        util::Result<void> result;
        {
            // The guard lives only as long as the update. Its destructor has to run before the
            // checks below, which should see the files with the test's usual rights again. The
            // download still works under the guard, as the temporary directory is open to
            // everyone.
            std::optional<Unwritable> guard;
            if (c.unwritable) {
                guard.emplace(binDir);
            }
            result = updater.ApplyRelease(release);
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().Message.starts_with(c.errorStart)) << result.error().Message;
        EXPECT_TRUE(ReadFile(exe) == original);
        EXPECT_EQ(namesIn(binDir), std::vector<std::string>{"trevlin"});
        if (c.unwritable) {
            // The message must also name the target, so that the user can finish the install by
            // hand.
            EXPECT_NE(
                result.error().Message.find(", try copying the file manually to " + exe + ": "),
                std::string::npos);
        }
    }
}

TEST_F(Install, LeavesTheReleaseBesideAnExecutableThatCannotBeReplaced) {
    // A directory where the executable should be: the rename over it fails, the directory
    // beside it is writable.
    fs::remove(exe);
    // The entry inside keeps the directory from being removed by a plain rmdir, so it cannot
    // simply be cleared out of the way.
    fs::create_directories(exe + "/keep");
    auto updater = Updater();
    const auto result = updater.ApplyRelease(ReleaseAt("/dl/ok"));
    ASSERT_FALSE(result);
    const std::string side = binDir + "/trevlin_v1.2.0.exe";
    EXPECT_TRUE(result.error().Message.starts_with("install error, try renaming the file " + side +
                                                   " to " + exe + ": "))
        << result.error().Message;
    EXPECT_TRUE(ReadFile(side) == payload);
    EXPECT_EQ(modeOf(side), 0755u);
    EXPECT_EQ(namesIn(binDir), (std::vector<std::string>{"trevlin", "trevlin_v1.2.0.exe"}));
    // The download was moved beside the executable, and no second copy stays in the temporary
    // directory.
    EXPECT_TRUE(namesIn(tmpDir).empty());
}

// The suffix is removed as a whole, once, and only in lower case. The tree.exe row tells this from
// trimming any trailing '.', 'e' and 'x', which would leave "tr". The result ends in .exe even
// when the original name did not.
TEST(SideBySideName, DropsOneTrailingExe) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:/tools/trevlin.exe", "C:/tools/trevlin_v1.2.0.exe"},
        {"C:/tools/tree.exe", "C:/tools/tree_v1.2.0.exe"},
        {"/opt/trevlin", "/opt/trevlin_v1.2.0.exe"},
        {"/opt/trevlin.exe.exe", "/opt/trevlin.exe_v1.2.0.exe"},
        {"/opt/trevlin.EXE", "/opt/trevlin.EXE_v1.2.0.exe"},
    };
    for (const auto& [exe, want] : cases) {
        EXPECT_EQ(internal::sideBySideName(exe, "1.2.0"), want);
    }
}

}  // namespace
}  // namespace trevlin::selfupdater
