// New files in a directory others may write to: whatever is planted under a name is skipped and
// left as it was, and the file is created under the next free numbered name.
#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

TEST(NumberedPath, NumbersBeforeTheExtensionOfTheLastName) {
    const struct {
        std::string path;
        int number;
        std::string numbered;
    } cases[] = {
        {"/w/watch_pid42_00_20240131T235959UTC.txt", 0, "/w/watch_pid42_00_20240131T235959UTC.txt"},
        {"/w/watch_pid42_00_20240131T235959UTC.txt", 1,
         "/w/watch_pid42_00_20240131T235959UTC-1.txt"},
        {"./a.b/report", 12, "./a.b/report-12"},
        {"/w/.hidden", 2, "/w/.hidden-2"},
        {"name.tar.gz", 3, "name.tar-3.gz"},
        {"plain", 1, "plain-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numbered);
        EXPECT_EQ(NumberedPath(c.path, c.number), c.numbered);
    }
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(LinuxFiles, CreateNewSkipsWhateverHoldsTheNameAndLeavesItAlone) {
    const struct {
        const char* name;
        std::function<void(const TempDir&, const std::string&)> plant;
    } cases[] = {
        {"free", [](const TempDir&, const std::string&) {}},
        {"a file of another report",
         [](const TempDir&, const std::string& at) { WriteFile(at, "earlier report"); }},
        {"a world-writable file",
         [](const TempDir&, const std::string& at) {
             WriteFile(at, "");
             ::chmod(at.c_str(), 0666);
         }},
        {"a link to another file",
         [](const TempDir& dir, const std::string& at) {
             fs::create_symlink(dir.File("victim"), at);
         }},
        {"a dangling link",
         [](const TempDir& dir, const std::string& at) {
             fs::create_symlink(dir.File("nowhere"), at);
         }},
        {"a FIFO",
         [](const TempDir&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"a directory", [](const TempDir&, const std::string& at) { fs::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("victim"), "secret");
        ::chmod(dir.File("victim").c_str(), 0600);
        const std::string wanted = dir.File("r.txt");
        c.plant(dir, wanted);
        const unsigned plantedMode = modeOf(wanted);
        const std::string planted = S_ISREG(plantedMode) ? ReadFile(wanted) : "";

        auto created = LinuxFiles().CreateNew(wanted, 0600);
        ASSERT_TRUE(created) << created.error().Message;
        const bool taken = plantedMode != 0;
        EXPECT_EQ(created->Path, taken ? dir.File("r-1.txt") : wanted);
        ASSERT_TRUE(created->File->Write("report"));
        created->File->Close();

        EXPECT_EQ(ReadFile(created->Path), "report");
        EXPECT_EQ(modeOf(created->Path) & 07777, 0600u);
        // Nothing planted changed, and nothing was written through a link.
        EXPECT_EQ(modeOf(wanted), taken ? plantedMode : modeOf(created->Path));
        if (taken && S_ISREG(plantedMode)) {
            EXPECT_EQ(ReadFile(wanted), planted);
        }
        EXPECT_EQ(ReadFile(dir.File("victim")), "secret");
        EXPECT_FALSE(fs::exists(dir.File("nowhere")));
    }
}

TEST(LinuxFiles, CreateNewTakesTheNextFreeNumberAndKnowsWhenToStop) {
    TempDir dir;
    const std::string wanted = dir.File("r.txt");
    WriteFile(wanted, "");
    WriteFile(dir.File("r-1.txt"), "");
    WriteFile(dir.File("r-3.txt"), "");
    auto second = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Path, dir.File("r-2.txt"));
    auto third = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Path, dir.File("r-4.txt"));

    for (int n = 5; n <= MaxNumberedNames; ++n) {
        WriteFile(NumberedPath(wanted, n), "");
    }
    const auto full = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Message,
              "creating " + wanted + " failed: it and the next 1000 numbered names are taken");

    const auto missing = LinuxFiles().CreateNew(dir.File("no/r.txt"), 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message,
              "creating " + dir.File("no/r.txt") + " failed: No such file or directory");
}

}  // namespace
}  // namespace trevlin::platform
