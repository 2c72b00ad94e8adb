// The Linux host: os-release parsing and the facts of this machine.
#include "platform/linux/host.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

// The whole text must be two unsigned decimal numbers with one colon between them; signs, spaces,
// a hex prefix or a third part refuse it. 18446744073709551615 is the largest 64-bit value and is
// accepted, while one more is refused and does not wrap round to 0.
TEST(JournalStream, ParsesDeviceAndInode) {
    const struct {
        const char* value;
        std::optional<DeviceInode> parsed;
    } cases[] = {
        {"8:123456", DeviceInode{8, 123456}},
        {"0:0", DeviceInode{0, 0}},
        {"18446744073709551615:1", DeviceInode{18446744073709551615ULL, 1}},
        {"18446744073709551616:1", std::nullopt},
        {"8:", std::nullopt},
        {":8", std::nullopt},
        {"8", std::nullopt},
        {"", std::nullopt},
        {"-8:1", std::nullopt},
        {"+8:1", std::nullopt},
        {" 8:1", std::nullopt},
        {"8:1 ", std::nullopt},
        {"8:1:2", std::nullopt},
        {"0x8:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ParseJournalStream(c.value), c.parsed);
    }
}

// The key must be exactly ID, so ID_LIKE and VERSION_ID do not match. Spaces, a carriage return
// and either kind of quotes around the value are dropped, and a text without the key gives an
// empty string.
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
    // Compared with the processors this thread may run on, which can be fewer than the machine
    // has, for example under taskset.
    EXPECT_EQ(host.ProcessorCount(), CPU_COUNT(&allowed));
    EXPECT_GT(host.TotalMemoryBytes().value_or(0), 0u);
    EXPECT_FALSE(host.HostName().value_or("").empty());
    const auto exe = host.ExecutablePath();
    ASSERT_TRUE(exe);
    // Compares the files themselves and not the path texts, which differ.
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace trevlin::platform
