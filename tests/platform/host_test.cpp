// The Linux host: os-release parsing, the facts of this machine, and the install file operations
// on a real temporary directory.
#include "platform/linux/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

TEST(OSRelease, ReadsTheIdLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", "debian"},
        {"ID_LIKE=debian\nID=\"ubuntu\"\n", "ubuntu"},
        {"ID='alpine'", "alpine"},
        {"  ID=arch  \r\n", "arch"},
        {"VERSION_ID=12\n", ""},
        {"", ""},
    };
    for (const auto& [content, want] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(ParseOSReleaseID(content), want);
    }
}

TEST(LinuxHost, ReportsThisMachine) {
    LinuxHost host;
    const auto os = host.OperatingSystem();
    ASSERT_TRUE(os) << os.error().Message;
    EXPECT_EQ(os->Name, "linux");
    EXPECT_EQ(os->KernelName, "Linux");
    EXPECT_FALSE(os->Platform.empty());
    EXPECT_FALSE(os->KernelVersion.empty());
    EXPECT_GE(host.ProcessorCount(), 1);
    EXPECT_GT(host.TotalMemoryBytes().value_or(0), 0u);
    EXPECT_FALSE(host.HostName().value_or("").empty());
    const auto exe = host.ExecutablePath();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

class LinuxHostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "trevlin-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    LinuxHost host;
};

TEST_F(LinuxHostFiles, CreatesUniqueOwnerOnlyFiles) {
    const auto a = host.CreateUnique(dir.string(), "update-");
    const auto b = host.CreateUnique(dir.string(), "update-");
    ASSERT_TRUE(a && b);
    ASSERT_NE((*a)->Path(), (*b)->Path());
    const auto name = fs::path((*a)->Path()).filename().string();
    ASSERT_TRUE(name.starts_with("update-"));
    EXPECT_EQ(name.find_first_not_of("0123456789", 7), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat((*a)->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE((*a)->Close());

    EXPECT_FALSE(host.CreateUnique((dir / "missing").string(), "update-"));
}

TEST_F(LinuxHostFiles, WritesReadsRenamesAndRemoves) {
    const auto path = (dir / "file").string();
    {
        auto out = host.OpenForWriting(path);
        ASSERT_TRUE(out);
        ASSERT_TRUE((*out)->Write("hello world"));
        ASSERT_TRUE((*out)->Sync());
        ASSERT_TRUE((*out)->Close());
    }
    EXPECT_EQ(host.FileSize(path).value_or(0), 11u);
    {
        auto in = host.OpenForReading(path);
        ASSERT_TRUE(in);
        char buf[64];
        EXPECT_EQ((*in)->Read(buf).value_or(0), 11u);
        EXPECT_EQ((*in)->Read(buf).value_or(1), 0u);
    }
    const auto other = (dir / "other").string();
    std::ofstream(other) << "old";
    ASSERT_TRUE(host.Rename(path, other));
    EXPECT_EQ(host.FileSize(other).value_or(0), 11u);
    ASSERT_TRUE(host.SetMode(other, 0755));
    EXPECT_EQ(fs::status(other).permissions(), static_cast<fs::perms>(0755));
    ASSERT_TRUE(host.Remove(other));

    const auto missing = host.FileSize(other);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Message.find(other), std::string::npos);
    EXPECT_FALSE(host.Remove(other));
}

}  // namespace
}  // namespace trevlin::platform
