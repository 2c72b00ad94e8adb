// The Linux files facility on real temporary directories. New files in a directory others may
// write to: whatever is planted under a name is skipped and left as it was, and the file is
// created under the next free numbered name. Then the install operations, and this machine's tree
// as discovery sees it.
#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace fs = std::filesystem;

// Number 0 gives the path back unchanged; other numbers go in as "-N" before the last dot of the
// final name. A dot in a directory name or at the start of the name does not begin an extension:
// "./a.b/report" with 12 becomes "./a.b/report-12", and ".hidden" with 2 becomes ".hidden-2". With
// several dots only the last counts, so "name.tar.gz" with 3 becomes "name.tar-3.gz".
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

// Uses lstat, so a link is described itself and not its target. A failure gives 0, which the
// callers read as "nothing there": the mode of an existing entry carries its file type bits and so
// is not 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(LinuxFiles, CreateNewSkipsWhateverHoldsTheNameAndLeavesItAlone) {
    const struct {
        const char* name;
        // Gets the directory as well as the wanted path, because the link cases need a second name
        // in it to point to.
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
        // A new directory for each case keeps "r-1.txt" free, so the expected name does not depend
        // on the cases before.
        TempDir dir;
        // The target of the planted link. It has known content and stands in the directory in
        // every case, so a write that went through the link would show.
        WriteFile(dir.File("victim"), "secret");
        ::chmod(dir.File("victim").c_str(), 0600);
        const std::string wanted = dir.File("r.txt");
        c.plant(dir, wanted);
        // Taken before CreateNew runs, to compare with the state afterwards. It is 0 just in the
        // "free" case; a dangling link still has a mode here because lstat does not follow it.
        const unsigned plantedMode = modeOf(wanted);
        // Only a regular file is read. Opening a FIFO for reading would wait for a writer, and
        // reading a link would give the content of its target.
        const std::string planted = S_ISREG(plantedMode) ? ReadFile(wanted) : "";

        auto created = LinuxFiles().CreateNew(wanted, 0600);
        ASSERT_TRUE(created) << created.error().Message;
        const bool taken = plantedMode != 0;
        // One planted entry moves the new file one number on, from "r.txt" to "r-1.txt"; with
        // nothing planted it gets the wanted name itself.
        EXPECT_EQ((*created)->Path(), taken ? dir.File("r-1.txt") : wanted);
        ASSERT_TRUE((*created)->Write("report"));
        ASSERT_TRUE((*created)->Close());
        EXPECT_TRUE((*created)->Close());  // a second close does nothing

        EXPECT_EQ(ReadFile((*created)->Path()), "report");
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode
        // has to be exactly 0600 with none of them set.
        EXPECT_EQ(modeOf((*created)->Path()) & 07777, 0600u);
        // Nothing planted changed, and nothing was written through a link.
        EXPECT_EQ(modeOf(wanted), taken ? plantedMode : modeOf((*created)->Path()));
        // The mode alone would not show a changed content, so a planted regular file is also
        // compared byte for byte with what was read before the call.
        if (taken && S_ISREG(plantedMode)) {
            EXPECT_EQ(ReadFile(wanted), planted);
        }
        EXPECT_EQ(ReadFile(dir.File("victim")), "secret");
        // Opening a dangling link with O_CREAT but without O_EXCL creates the file it points to.
        // The absence of "nowhere" shows that this did not happen.
        EXPECT_FALSE(fs::exists(dir.File("nowhere")));
    }
}

// Gaps are filled in order. With "r.txt", "r-1.txt" and "r-3.txt" taken, the first call gets 2 and
// the second passes over 3 to get 4.
TEST(LinuxFiles, CreateNewTakesTheNextFreeNumberAndKnowsWhenToStop) {
    TempDir dir;
    const std::string wanted = dir.File("r.txt");
    WriteFile(wanted, "");
    WriteFile(dir.File("r-1.txt"), "");
    WriteFile(dir.File("r-3.txt"), "");
    auto second = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->Path(), dir.File("r-2.txt"));
    auto third = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->Path(), dir.File("r-4.txt"));

    // Numbers 1 to 4 are taken by now, two planted and two created above, so filling from 5 up to
    // MaxNumberedNames leaves no free name. The loop includes the bound, which is itself a number
    // that may be used.
    for (int n = 5; n <= MaxNumberedNames; ++n) {
        WriteFile(NumberedPath(wanted, n), "");
    }
    const auto full = LinuxFiles().CreateNew(wanted, 0600);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Message,
              "creating " + wanted + " failed: it and the next 1000 numbered names are taken");

    // A missing parent directory is a different failure from a taken name: the error gives the
    // system's reason for the wanted path and does not speak of numbered names.
    const auto missing = LinuxFiles().CreateNew(dir.File("no/r.txt"), 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message,
              "creating " + dir.File("no/r.txt") + " failed: No such file or directory");
}

// The work directory opened once: renamed and replaced by a link to another directory, it keeps
// taking its files, says that its path leads elsewhere now, and never follows an entry's link.
TEST(LinuxFiles, AnOpenDirectoryStaysWhereItWasOpened) {
    TempDir dir;
    const std::string work = dir.Path() + "/work";
    const std::string elsewhere = dir.Path() + "/elsewhere";
    fs::create_directory(work);
    fs::create_directory(elsewhere);
    LinuxFiles files;
    auto opened = files.OpenDirectory(work);
    ASSERT_TRUE(opened) << opened.error().Message;
    // A reference into the object that opened owns, so it is valid only as long as opened is.
    Directory& open = **opened;
    EXPECT_TRUE(open.CheckStillAtPath());
    EXPECT_TRUE(open.FreeBytes());

    // A rename changes the name and not the directory itself, so an already open descriptor goes
    // on referring to it. The link made next puts another directory behind the old path.
    fs::rename(work, dir.Path() + "/moved");
    fs::create_directory_symlink(elsewhere, work);
    const auto moved = open.CheckStillAtPath();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Message, "the work directory \"" + work + "\" was replaced");

    auto report = open.CreateNew("report.txt", 0600);
    ASSERT_TRUE(report) << report.error().Message;
    // Path() is built from the path the directory was opened by, even though the file now lies
    // under "moved". The next checks therefore read it through "moved" and not through Path().
    EXPECT_EQ((*report)->Path(), work + "/report.txt");
    ASSERT_TRUE((*report)->Write("kept"));
    ASSERT_TRUE((*report)->Close());
    EXPECT_EQ(ReadFile(dir.Path() + "/moved/report.txt"), "kept");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A planted link takes a name: the next numbered one is used, the link stays untouched.
    fs::create_symlink(elsewhere + "/target", dir.Path() + "/moved/next.txt");
    auto next = open.CreateNew("next.txt", 0600);
    ASSERT_TRUE(next) << next.error().Message;
    EXPECT_EQ((*next)->Path(), work + "/next-1.txt");
    // The link's target was never created, so a file here could only come from a write through the
    // link.
    EXPECT_FALSE(fs::exists(elsewhere + "/target"));

    auto names = open.Names();
    ASSERT_TRUE(names);
    // The order of a directory's entries is not fixed, so the names are sorted before the
    // comparison. The list holds the link itself and neither "." nor "..".
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"next-1.txt", "next.txt", "report.txt"}));
    const auto facts = open.Stat("report.txt");
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->RegularFile);
    EXPECT_EQ(facts->Size, 4u);
    // The link's target does not exist, so a Stat that followed it would fail. It succeeds and
    // reports something other than a regular file, which means the link itself was looked at.
    const auto link = open.Stat("next.txt");
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->RegularFile);
    ASSERT_TRUE(open.Remove("report.txt"));
    EXPECT_FALSE(fs::exists(dir.Path() + "/moved/report.txt"));

    EXPECT_FALSE(files.OpenDirectory(dir.Path() + "/missing"));
}

// A relative path gets the current directory in front and loses its trailing slashes; an empty one
// stays empty. ".." is kept because folding it in the text can name another place: if "link" led
// to "/x/y", the system would take "link/../b" as "/x/b", while folding would give "b" in the
// current directory.
TEST(LinuxFiles, AbsoluteDirResolvesAgainstTheCurrentDirectoryWithoutNormalizing) {
    const LinuxFiles files;
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string given;
        std::string absolute;
    } cases[] = {
        {"", ""},
        {"/var/tmp/", "/var/tmp/"},  // already absolute: as given
        {".", cwd},
        {"reports/d", cwd + "/reports/d"},
        {"reports/d//", cwd + "/reports/d"},
        {"link/../b/", cwd + "/link/../b"},  // ".." left for the system behind a link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(files.AbsoluteDir(c.given), c.absolute);
    }
}

TEST(LinuxFiles, CreatesUniqueOwnerOnlyFiles) {
    TempDir dir;
    LinuxFiles files;
    const auto a = files.CreateUnique(dir.Path(), "update-");
    const auto b = files.CreateUnique(dir.Path(), "update-");
    ASSERT_TRUE(a && b);
    ASSERT_NE((*a)->Path(), (*b)->Path());
    const auto name = fs::path((*a)->Path()).filename().string();
    ASSERT_TRUE(name.starts_with("update-"));
    // 7 is the length of "update-", so the search covers just the part after the prefix, which may
    // hold digits only.
    EXPECT_EQ(name.find_first_not_of("0123456789", 7), std::string::npos) << name;
    EXPECT_EQ(modeOf((*a)->Path()) & 0777, 0600u);
    EXPECT_TRUE((*a)->Close());

    EXPECT_FALSE(files.CreateUnique(dir.File("missing"), "update-"));
}

TEST(LinuxFiles, WritesReadsRenamesAndRemoves) {
    TempDir dir;
    LinuxFiles files;
    const auto path = dir.File("file");
    {
        auto out = files.OpenForWriting(path);
        ASSERT_TRUE(out);
        ASSERT_TRUE((*out)->Write("hello world"));
        ASSERT_TRUE((*out)->Sync());
        ASSERT_TRUE((*out)->Close());
    }
    // The fallback is chosen to differ from the expected value, so a failed call cannot pass for a
    // right answer. "hello world" has 11 bytes.
    EXPECT_EQ(files.FileSize(path).value_or(0), 11u);
    {
        auto in = files.OpenForReading(path);
        ASSERT_TRUE(in);
        char buf[64];
        EXPECT_EQ((*in)->Read(buf).value_or(0), 11u);
        // End of file is a successful read of 0 bytes. The fallback is 1 here, as a fallback of 0
        // would make an error look like the end.
        EXPECT_EQ((*in)->Read(buf).value_or(1), 0u);
    }
    const auto other = dir.File("other");
    WriteFile(other, "old");
    // The target already exists and is replaced: its size goes from the 3 bytes of "old" to 11.
    ASSERT_TRUE(files.Rename(path, other));
    EXPECT_EQ(files.FileSize(other).value_or(0), 11u);
    ASSERT_TRUE(files.SetMode(other, 0755));
    EXPECT_EQ(fs::status(other).permissions(), static_cast<fs::perms>(0755));
    ASSERT_TRUE(files.Remove(other));

    // Asking for the size of the file just removed must give an error that names the path, not a
    // size of 0.
    const auto missing = files.FileSize(other);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Message.find(other), std::string::npos);
    EXPECT_FALSE(files.Remove(other));
}

TEST(LinuxFiles, OnlyAbsenceCountsAsMissingInThisMachinesTree) {
    TempDir dir;
    WriteFile(dir.File("file"), "");
    fs::create_symlink(dir.File("file"), dir.File("link"));
    fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));
    // A link to itself can never be resolved: following it fails with ELOOP, which is neither "no
    // such entry" nor "not a directory".
    fs::create_symlink(dir.File("loop"), dir.File("loop"));
    const LinuxFiles files;
    const struct {
        std::string path;
        // The answer when links are followed, so the dangling link counts as absent.
        bool mayExist;
        // True only for an entry that is there and is no link. This is why "link" and "loop"
        // differ between the two columns while "file" does not.
        bool mayExistUnlinked;
    } cases[] = {
        {dir.File("file"), true, true},
        {dir.File("link"), true, false},
        {dir.File("dangling"), false, false},
        {dir.File("file/below"), false, false},  // not a directory: still absent
        {dir.File("nothing"), false, false},
        {dir.File("loop"), true, false},  // a check that fails otherwise counts as present
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(files.MayExist(c.path), c.mayExist);
        EXPECT_EQ(files.MayExistUnlinked(c.path), c.mayExistUnlinked);
    }
}

TEST(LinuxFiles, ListsAndReadsThisMachinesTreeWithinBounds) {
    TempDir dir;
    for (const char* name : {"b-anchor.txt", "a-anchor.txt", "notes.txt"}) {
        WriteFile(dir.File(name), "0123456789");
    }
    fs::create_directories(dir.File("sub"));
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const LinuxFiles files;
    // The names come back sorted although "b-anchor.txt" was created first; "notes.txt", "sub" and
    // "fifo" do not fit the pattern.
    EXPECT_EQ(files.MatchNames(dir.Path(), "*-anchor.txt").Names,
              (std::vector<std::string>{"a-anchor.txt", "b-anchor.txt"}));
    // A directory that cannot be listed gives an empty list of names.
    EXPECT_TRUE(files.MatchNames(dir.File("missing"), "*").Names.empty());
    // The bound cuts the text without an error: 4 of the 10 bytes are returned. A bound above the
    // size, as in the next check, returns the whole file.
    EXPECT_EQ(files.ReadFile(dir.File("notes.txt"), 4).value_or("?"), "0123");
    EXPECT_EQ(files.ReadFile(dir.File("notes.txt"), 100).value_or("?"), "0123456789");
    // Neither a directory nor a FIFO is read, and the FIFO does not hold the call.
    for (const char* name : {"sub", "fifo", "missing"}) {
        SCOPED_TRACE(name);
        const auto read = files.ReadFile(dir.File(name), 100);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().Message.starts_with("reading " + dir.File(name) + " failed: "))
            << read.error().Message;
    }
}

}  // namespace
}  // namespace trevlin::platform
