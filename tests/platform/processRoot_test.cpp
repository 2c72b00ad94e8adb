// The view into a process's own tree: every path, symbolic links and ".." included, stays
// inside that tree, where the same paths taken from here would reach this machine's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/processFacts.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

class RootView : public ::testing::Test {
protected:
    void SetUp() override {
        // A hand-made proc tree whose process 77 has tree as its root.
        tree = proc.File("tree");
        proc.WriteFile("tree/jdk/release", "JAVA_VERSION=\"1.8.0_402\"\n");
        proc.WriteFile("tree/jdk/bin/jstat", "");
        proc.WriteFile("tree/apps/b-anchor.txt", "");
        proc.WriteFile("tree/apps/a-anchor.txt", "");
        proc.WriteFile("tree/apps/notes.txt", "");
        proc.WriteFile("secret", "this machine's own file");
        fs::create_directories(tree + "/jdk2/bin");
        fs::create_symlink("/jdk/bin/jstat", tree + "/jdk2/bin/jstat");
        // Links that, followed from here, lead to this machine's files.
        fs::create_symlink(proc.Path(), tree + "/escape");
        fs::create_symlink("../../../../../../../../..", tree + "/up");
        fs::create_directories(proc.File("77"));
        fs::create_symlink(tree, proc.File("77/root"));
        ASSERT_EQ(::mkfifo((tree + "/jdk/fifo").c_str(), 0600), 0);
    }

    test::TempDir proc;
    std::string tree;
};

TEST_F(RootView, EveryPathStaysInTheProcessTree) {
    LinuxProcessFacts facts(proc.Path());
    auto opened = facts.OpenRootView(77);
    ASSERT_TRUE(opened) << opened.error().Message;
    const FileView& view = **opened;

    EXPECT_EQ(view.MatchNames("/apps", "*-anchor.txt").Names,
              (std::vector<std::string>{"a-anchor.txt", "b-anchor.txt"}));
    EXPECT_EQ(view.MatchNames("/up/apps/", "*").Names.size(), 3u);
    EXPECT_TRUE(view.MatchNames("/missing", "*").Names.empty());
    EXPECT_EQ(view.ReadFile("/jdk/release", 1024).value_or("?"), "JAVA_VERSION=\"1.8.0_402\"\n");
    EXPECT_EQ(view.ReadFile("/jdk/release", 5).value_or("?"), "JAVA_");

    // An absolute link is followed inside the tree; as the last element it does not count for
    // MayExistUnlinked.
    EXPECT_TRUE(view.MayExist("/jdk2/bin/jstat"));
    EXPECT_FALSE(view.MayExistUnlinked("/jdk2/bin/jstat"));
    EXPECT_TRUE(view.MayExistUnlinked("/jdk/bin/jstat"));
    EXPECT_FALSE(view.MayExist("/jdk/bin/java"));
    EXPECT_FALSE(view.MayExist("/jdk/release/below"));

    // The same paths taken from here reach this machine's file; in the view they do not.
    ASSERT_TRUE(fs::exists(tree + "/escape/secret"));
    for (const std::string& outside : std::vector<std::string>{
             proc.File("secret"), "/escape/secret", "/../secret", "/up" + proc.File("secret")}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(view.MayExist(outside));
        EXPECT_FALSE(view.ReadFile(outside, 1024));
    }
    EXPECT_TRUE(view.MatchNames("/escape", "*").Names.empty());

    // A FIFO in the file's place fails at once instead of blocking; so does a directory.
    const auto fifo = view.ReadFile("/jdk/fifo", 1024);
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().Message.find(proc.File("77/root") + "/jdk/fifo"), std::string::npos)
        << fifo.error().Message;
    EXPECT_FALSE(view.ReadFile("/jdk", 1024));

    // The view keeps the tree it opened.
    fs::remove(proc.File("77/root"));
    EXPECT_TRUE(view.MayExist("/jdk/release"));
    EXPECT_FALSE(facts.OpenRootView(77));
    EXPECT_FALSE(facts.OpenRootView(-1));
}

}  // namespace
}  // namespace trevlin::platform
