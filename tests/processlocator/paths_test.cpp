// Lexical path rules and the name matching discovery relies on.
#include "processlocator/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/files.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::processlocator::detail {
namespace {

// Checks path cleaning and name matching, which work on different things: the first on text alone,
// the second on real files in a temporary directory. The parent is the raw text up to its last
// slash, cleaned afterwards, so "a/.." cleans to "." but has the parent "a", and a trailing slash
// makes the parent the directory itself. Matching returns full paths built on the cleaned
// directory.
TEST(CleanPath, FollowsTheLexicalRules) {
    const struct {
        const char* in;
        const char* clean;
        const char* parent;
    } cases[] = {
        {"/usr/lib/jvm/jdk/bin/java", "/usr/lib/jvm/jdk/bin/java", "/usr/lib/jvm/jdk/bin"},
        {"", ".", "."},
        {"java", "java", "."},
        {"/", "/", "/"},
        {"/java", "/java", "/"},
        {"//opt///rt//", "/opt/rt", "/opt/rt"},
        {"./a/./b/", "a/b", "a/b"},
        {"/opt/rt/../other/./x", "/opt/other/x", "/opt/other"},
        {"/../..", "/", "/"},
        {"../../a", "../../a", "../.."},
        {"a/..", ".", "a"},
        {"\"/opt/my", "\"/opt/my", "\"/opt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CleanPath(c.in), c.clean);
        EXPECT_EQ(ParentDir(c.in), c.parent);
    }
}

TEST(MatchNames, SortsByBytesAndTakesTheDirectoryLiterally) {
    const platform::LinuxFiles files;
    test::TempDir tmp;
    // A directory whose name is full of wildcard characters, and a sibling those would match.
    const std::string odd = tmp.File("rt[1]*?");
    const std::string sibling = tmp.File("rt1xy");
    for (const auto& dir : {odd, sibling}) {
        std::filesystem::create_directories(dir);
    }
    for (const char* name : {"b-anchor.txt", "a-anchor.txt", "B-anchor.txt", "-anchor.txt",
                             "notes.txt", "a-anchor.txt.bak", "\xc3\xa9-anchor.txt"}) {
        test::WriteFile(odd + "/" + name, "");
    }
    test::WriteFile(sibling + "/z-anchor.txt", "");

    // Byte order puts "-" (0x2d) before "B" (0x42), "a" (0x61) and the UTF-8 lead byte 0xc3. The
    // star also matches nothing, which admits "-anchor.txt", while the ".bak" name fails because
    // the pattern must cover the whole name.
    EXPECT_EQ(MatchNames(odd, "*-anchor.txt", files),
              (std::vector<std::string>{odd + "/-anchor.txt", odd + "/B-anchor.txt",
                                        odd + "/a-anchor.txt", odd + "/b-anchor.txt",
                                        odd + "/\xc3\xa9-anchor.txt"}));
    EXPECT_EQ(MatchNames(tmp.Path() + "//rt1xy/", "*", files).front(), sibling + "/z-anchor.txt");
    // A directory that does not exist gives an empty list, just like one without matches.
    EXPECT_TRUE(MatchNames(tmp.File("missing"), "*", files).empty());
}

}  // namespace
}  // namespace trevlin::processlocator::detail
