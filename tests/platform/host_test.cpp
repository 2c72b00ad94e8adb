// The Linux host: os-release parsing and the facts of this machine.
#include "platform/linux/host.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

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
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(host.ProcessorCount(), CPU_COUNT(&allowed));
    EXPECT_GT(host.TotalMemoryBytes().value_or(0), 0u);
    EXPECT_FALSE(host.HostName().value_or("").empty());
    const auto exe = host.ExecutablePath();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace trevlin::platform
