// Selectors: the pid-file text on hostile inputs, pid files read from real files of every kind,
// and the choice a selector makes among runtime records.
#include "processlocator/selector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/files.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::processlocator {
namespace {

// Checks how a pid, a pid file or a piece of command-line text is turned into the pids of runtime
// processes. The tests climb in layers: the bare text parser, the file reader whose refusals carry
// the parser's message, then the selection over a list of process records. Tables drive them: a
// row holds the input and either the expected result or the refusal text, and its loop sets a
// trace so that a failure names the row. Processes come from a fake, and pid files are real
// temporary ones except where WalkedFile supplies the facts. A failed ASSERT leaves the whole
// test, so later rows then go unchecked.
TEST(Selector, ParsePidTextTakesDigitsAndWhiteSpaceOnly) {
    // The numeric edges are those of a signed 32-bit pid: 2147483647 is taken, 2147483648 is
    // refused, and so is 0. Leading zeros do not change the value, so 0004242 gives 4242. White
    // space may surround the digits but not split them: "42 43" is refused rather than read as 42.
    const struct {
        // This is a std::string and not a C string because one row holds a NUL byte. That row
        // passes the length 3 explicitly; without it the text would end at the NUL and become the
        // valid "42".
        std::string text;
        std::optional<std::int32_t> pid;  // absent: refused
    } cases[] = {
        {"4242", 4242},
        {"4242\n", 4242},
        {"  4242 \r\n", 4242},
        {"\t4242\t\n\n", 4242},
        {"0004242\n", 4242},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0\n", std::nullopt},
        {"2147483648\n", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1\n", std::nullopt},
        {"+42\n", std::nullopt},
        {"42 43\n", std::nullopt},
        {"42\n43\n", std::nullopt},
        {"0x2a", std::nullopt},
        {"42abc", std::nullopt},
        {std::string("42\0", 3), std::nullopt},
        {"\xef\xbc\x94\xef\xbc\x92", std::nullopt},  // fullwidth digits
        {"42\xc2\x9b", std::nullopt},                // a C1 control in UTF-8
        {"4\xcc\xb2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const auto pid = ParsePidText(c.text);
        if (c.pid) {
            ASSERT_TRUE(pid) << pid.error().Message;
            EXPECT_EQ(*pid, *c.pid);
        } else {
            ASSERT_FALSE(pid);
            EXPECT_TRUE(pid.error().Message.starts_with("holds no pid: \"")) << pid.error().Message;
            // The text is shown escaped: no control character reaches the log.
            for (const char ch : pid.error().Message) {
                // Where char is signed, bytes from 0x80 up are negative and would pass the test
                // for being below 0x20. The check for ch >= 0 leaves them out, so multi-byte UTF-8
                // in a message is not mistaken for a control character.
                EXPECT_FALSE(ch >= 0 && ch < 0x20) << pid.error().Message;
            }
            // The loop above cannot see this control character: its two bytes, 0xc2 and 0x9b, both
            // lie above 0x20. It therefore needs a search of its own.
            EXPECT_EQ(pid.error().Message.find("\xc2\x9b"), std::string::npos);
        }
    }
}

TEST(Selector, ReadPidFileNamesTheFileAndTheReason) {
    test::TempDir dir;
    const platform::LinuxFiles files;
    fakes::FakeProcessFacts processes;
    // The FIFO, the directory and the device must be turned down for their kind, before their
    // content matters. A read of the FIFO could block, and /dev/zero never reaches an end.
    const std::string fifo = dir.File("fifo.pid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer keeps the FIFO open, so a blocking read would wait for ever.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string directory = dir.File("dir.pid");
    std::filesystem::create_directories(directory);
    const std::string link = dir.File("link.pid");
    const std::string good = dir.WriteFile("good.pid", "4242\n");
    std::filesystem::create_symlink(good, link);
    const std::string unreadable = dir.WriteFile("unreadable.pid", "4242\n");
    ::chmod(unreadable.c_str(), 0);
    // Root normally reads a file whatever its mode bits say, so mode 0 does not stop it. The last
    // row therefore expects pid 4242 under root and "Permission denied" under any other user.
    const bool root = ::geteuid() == 0;

    // The size limit is probed from both sides with content that would parse either way: 60 spaces
    // plus the four bytes of "42\n\n" make 64 and are taken, while 61 spaces make 65 and are
    // refused. So it is the length alone that decides the second case.
    const struct {
        std::string name;
        std::string path;
        std::optional<std::int32_t> pid;
        std::string reason;  // in the message, after the path
    } cases[] = {
        {"a service's pid file", good, 4242, ""},
        {"exactly 64 bytes", dir.WriteFile("64.pid", std::string(60, ' ') + "42\n\n"), 42, ""},
        {"a link to a pid file", link, 4242, ""},
        {"missing", dir.File("missing.pid"), std::nullopt, "No such file or directory"},
        {"FIFO with a writer", fifo, std::nullopt, "no regular file"},
        {"directory", directory, std::nullopt, "no regular file"},
        {"a device", "/dev/zero", std::nullopt, "no regular file"},
        {"65 bytes", dir.WriteFile("65.pid", std::string(61, ' ') + "42\n\n"), std::nullopt,
         "holds more than 64 bytes"},
        {"huge", dir.WriteFile("huge.pid", std::string(1 << 20, '7')), std::nullopt,
         "holds more than 64 bytes"},
        {"garbage", dir.WriteFile("garbage.pid", "running\n"), std::nullopt,
         R"(holds no pid: "running\n")"},
        {"terminal escapes", dir.WriteFile("escapes.pid", "\x1b]0;pwned\x07"), std::nullopt,
         R"(holds no pid: "\x1b]0;pwned\x07")"},
        {"empty", dir.WriteFile("empty.pid", ""), std::nullopt, R"(holds no pid: "")"},
        {"unreadable", unreadable, root ? std::optional<std::int32_t>(4242) : std::nullopt,
         root ? "" : "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid = ReadPidFile(files, processes, c.path);
        if (c.pid) {
            ASSERT_TRUE(pid) << pid.error().Message;
            EXPECT_EQ(*pid, *c.pid);
            continue;
        }
        ASSERT_FALSE(pid);
        const std::string& message = pid.error().Message;
        EXPECT_TRUE(message.starts_with("pid file")) << message;
        const auto named = message.find(c.path);
        ASSERT_NE(named, std::string::npos) << message;
        // The search starts just behind the path, at named plus its length, so that words within
        // the file name cannot stand in for the reason.
        EXPECT_NE(message.find(c.reason, named + c.path.size()), std::string::npos) << message;
    }
    ::close(writer);
}

// Whoever writes the pid file chooses the process a watch acts on: run as root, a watch takes the
// pid only from a file that root or the named process's user owns and not everyone may write.
TEST(Selector, AsRootAPidFileCountsOnlyWhenRootOrTheRuntimesUserWroteIt) {
    test::TempDir dir;
    const platform::LinuxFiles files;
    const std::string path = dir.WriteFile("runtime.pid", "4242\n");
    // Another user's file: made so when the test can, otherwise the test's own user plays it.
    if (::geteuid() == 0) {
        // A file made by a test running as root would belong to root and count for any process, so
        // the row with another user's file could never be refused. Giving it to uid 65534 restores
        // the difference.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::uint32_t writer = st.st_uid;
    // The rows build on a writer other than root. With writer 1000, for example, the runtime's
    // user is 1000 in the matching rows and 1001 in the row that must be refused.
    ASSERT_NE(writer, 0u);

    // Each refusal row breaks one rule only: a wrong owner with mode 0644, or the right owner with
    // mode 0666. The last row breaks both and is still taken, which shows that the rules depend on
    // the superuser flag. A pid without a process is also returned here; finding no runtime for it
    // is left to the selection.
    const struct {
        std::string name;
        bool root;
        std::optional<std::uint32_t> runtimeUser;  // none: no process has the pid
        mode_t mode;
        std::string refusal;  // empty: the pid counts
    } cases[] = {
        {"the runtime's own user wrote it", true, writer, 0644, ""},
        {"another user wrote it", true, writer + 1, 0644, "belongs to uid"},
        {"everyone may write it", true, writer, 0666, "may be written by every user"},
        {"it names no process", true, std::nullopt, 0644, ""},
        {"not run as root", false, writer + 1, 0666, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // A new fake for each row keeps the process of an earlier row from lingering. The row in
        // which the pid names no process depends on 4242 being absent.
        fakes::FakeProcessFacts processes;
        processes.IsSuperuser = c.root;
        if (c.runtimeUser) {
            processes.Processes[4242].Identity =
                platform::UserIdentity{*c.runtimeUser, *c.runtimeUser, {}};
        }
        const auto pid = ReadPidFile(files, processes, path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(pid) << pid.error().Message;
            EXPECT_EQ(*pid, 4242);
            continue;
        }
        ASSERT_FALSE(pid);
        // The refusal must follow the path directly, so this pins the wording of the message as
        // well as the rule that caused it.
        EXPECT_NE(pid.error().Message.find("pid file " + path + " " + c.refusal), std::string::npos)
            << pid.error().Message;
    }
    // Root's own file names any process.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        // The last row of the table left the mode at 0666, which would be refused under root
        // whoever owns the file. It has to go back to 0644 for the ownership alone to be tested.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        fakes::FakeProcessFacts processes;
        processes.IsSuperuser = true;
        processes.Processes[4242].Identity = platform::UserIdentity{writer + 1, writer + 1, {}};
        EXPECT_TRUE(ReadPidFile(files, processes, path));
    }
}

/// A view whose one file has the walked facts a test gives it.
class WalkedFile final : public platform::FileView {
public:
    explicit WalkedFile(platform::OwnedText facts) : held(std::move(facts)) {}
    platform::ListedNames MatchNames(const std::string&, std::string_view) const override {
        return {};
    }
    bool MayExist(const std::string&) const override { return true; }
    bool MayExistUnlinked(const std::string&) const override { return true; }
    util::Result<std::string> ReadFile(const std::string&, std::size_t) const override {
        return held.Text;
    }
    // Hands out the owner, the steps and the time along with the text, whereas ReadFile gives the
    // text alone. The judgement of the directories needs these facts, so it can only be tested
    // through this call.
    util::Result<platform::OwnedText> ReadOwnedFile(const std::string&,
                                                    std::size_t) const override {
        return held;
    }

private:
    platform::OwnedText held;
};

// The directories on a pid file's way, as root judges them: each must be root's or the runtime's
// user's and writable by nobody else, a sticky one only on the way to a directory; and the file
// must be newer than its process.
TEST(Selector, AsRootEveryDirectoryOnThePidFilesWayCounts) {
    constexpr std::uint32_t runtimeUser = 1000;
    using Step = platform::PathStep;
    // The values of a step are its path, its owner's uid, whether other users may write it, and
    // whether it is sticky.
    const Step root{"/", 0, false, false};
    // Anyone may create a name in a sticky directory, but only the owner of an entry, the
    // directory's owner or root may rename or remove it. A runtime user's directory below /tmp
    // therefore stays in place, while a file right in /tmp could have been put there by anybody.
    const Step tmp{"/tmp", 0, true, true};
    const struct {
        std::string name;
        std::vector<Step> steps;
        // Pids are reused, so a file older than the process may mean an earlier one that had the
        // same number. The bound is strict: 999 against a start at 1000 is refused, and an equal
        // 1000 is taken.
        std::int64_t modified;  // the file's mtime; the process started at 1000
        std::string refusal;    // empty: taken
    } cases[] = {
        {"root's directories", {root, {"/run", 0, false, false}}, 2000, ""},
        {"the runtime user's directory",
         {root, {"/run/varn", runtimeUser, false, false}},
         2000,
         ""},
        {"a sticky directory on the way to the runtime user's",
         {root, tmp, {"/tmp/varn", runtimeUser, false, false}},
         2000,
         ""},
        {"right in a sticky directory", {root, tmp}, 2000, "is right in /tmp"},
        {"a group-writable directory",
         {root, {"/run/varn", 0, true, false}},
         2000,
         "is in the directory /run/varn, which other users may write"},
        {"another user's directory",
         {root, {"/srv", 1001, false, false}},
         2000,
         "is in the directory /srv of uid 1001"},
        {"older than its process", {root}, 999, "was last written before process 4242 started"},
        {"written as it started", {root}, 1000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::OwnedText facts;
        facts.Text = "4242\n";
        // The file itself belongs to root in every row, so a refusal can only come from the
        // directories or from the time.
        facts.Owner = 0;
        facts.Walked = true;
        facts.Steps = c.steps;
        facts.ModifiedNanos = c.modified;
        fakes::FakeProcessFacts processes;
        processes.IsSuperuser = true;
        processes.Processes[4242].Identity = platform::UserIdentity{runtimeUser, runtimeUser, {}};
        processes.Processes[4242].StartedNanos = 1000;
        const WalkedFile files(facts);
        // The path is arbitrary, since WalkedFile does not look at it. It matters only for the
        // message, while the steps in the facts stand for the way to the file.
        const auto pid = ReadPidFile(files, processes, "/x.pid");
        if (c.refusal.empty()) {
            ASSERT_TRUE(pid) << pid.error().Message;
            EXPECT_EQ(*pid, 4242);
            continue;
        }
        ASSERT_FALSE(pid);
        EXPECT_NE(pid.error().Message.find("pid file /x.pid " + c.refusal), std::string::npos)
            << pid.error().Message;
    }
}

// Builds a record with just the fields the selection tests need. The executable defaults to a Java
// binary, so a row that stands for another program must pass its own.
VarnProcess record(std::int32_t pid, std::string cmd, std::string exe = "/opt/jdk/bin/java") {
    VarnProcess p;
    p.Pid = pid;
    p.Cmd = std::move(cmd);
    p.JavaExec = std::move(exe);
    return p;
}

TEST(Selector, SelectRuntimesChoosesByPidPidFileOrText) {
    test::TempDir dir;
    const platform::LinuxFiles files;
    fakes::FakeProcessFacts processes;
    const std::vector<VarnProcess> runtimes = {
        record(100, "/opt/jdk/bin/java -Dvarn.home=/opt/varn-a -jar app-a.jar"),
        record(200, "/opt/jdk/bin/java -Dvarn.home=/opt/varn-b -jar app-b.jar"),
        record(300, "java -Dvarn.home=/opt/varn-b -jar APP-C.jar"),
        // A watch whose own command line looks like a runtime's.
        record(400, "trevlin watch --match java -Dvarn.home=/opt/varn-b", "/usr/bin/trevlin"),
    };
    const std::string pidFile = dir.WriteFile("b.pid", "200\n");
    const std::string stale = dir.WriteFile("stale.pid", "999\n");
    // A pid that no record has, given directly or through a file, yields an empty list and not an
    // error. Text is matched as a case-sensitive substring of the whole command line, so "varn-a
    // -jar" may span two arguments, and "app-c.jar" does not find APP-C.jar.
    const struct {
        std::string name;
        Selector selector;
        std::vector<std::int32_t> pids;
    } cases[] = {
        {"pid", {SelectorKind::Pid, 300, ""}, {300}},
        {"not this tool", {SelectorKind::Match, 0, "java -Dvarn.home=/opt/varn-b"}, {200, 300}},
        {"pid of no runtime", {SelectorKind::Pid, 999, ""}, {}},
        {"pid file", {SelectorKind::PidFile, 0, pidFile}, {200}},
        {"stale pid file", {SelectorKind::PidFile, 0, stale}, {}},
        {"one match", {SelectorKind::Match, 0, "app-a.jar"}, {100}},
        {"two matches", {SelectorKind::Match, 0, "/opt/varn-b"}, {200, 300}},
        {"case counts", {SelectorKind::Match, 0, "app-c.jar"}, {}},
        {"across words", {SelectorKind::Match, 0, "varn-a -jar"}, {100}},
        {"no match", {SelectorKind::Match, 0, "/opt/varn-c"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the tool's own executable. Record 400 contains the text
        // "/opt/varn-b" as well, and is left out because its executable equals this path; the
        // result is 200 and 300 instead of three pids.
        const auto pids =
            SelectRuntimes(c.selector, runtimes, files, processes, "/usr/bin/trevlin");
        ASSERT_TRUE(pids) << pids.error().Message;
        // Vectors are compared, so the order counts too: the pids come in the order of the
        // records.
        EXPECT_EQ(*pids, c.pids);
    }
    // A pid file that cannot be read is an error that keeps its errno, unlike a stale one, which
    // merely selects nothing. A caller can thus tell a file that is not there from a runtime that
    // is not running.
    const auto missing = SelectRuntimes({SelectorKind::PidFile, 0, dir.File("none.pid")}, runtimes,
                                        files, processes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Errno, ENOENT);
}

// With a user, another user's process is no candidate: a decoy that matches the text does not
// make several matches, and one that a pid names is refused with the reason.
TEST(Selector, SelectRuntimesTakesOnlyTheUserAskedFor) {
    const platform::LinuxFiles files;
    fakes::FakeProcessFacts processes;
    processes.Processes[100].Identity = platform::UserIdentity{1000, 1000, {}};
    processes.Processes[100].Owner = "varn";
    processes.Processes[200].Identity = platform::UserIdentity{65534, 65534, {}};
    processes.Processes[200].Owner = "nobody";
    const std::vector<VarnProcess> runtimes = {
        record(100, "/opt/jdk/bin/java -Dvarn.home=/opt/varn -jar app.jar"),
        record(200, "/tmp/java -Dvarn.home=/opt/varn -jar app.jar decoy"),
    };
    // The fourth value of a selector is the user. When the text or pid finds only processes of
    // other users, the result is an error that names the process, not an empty list. The name
    // "varn" is refused although process 100 has that owner text, so the owner text of a process
    // does not serve to resolve a user.
    const struct {
        std::string name;
        Selector selector;
        std::vector<std::int32_t> pids;
        std::string refusal;  // empty: pids are selected
    } cases[] = {
        {"the decoy is left out", {SelectorKind::Match, 0, "app.jar", "1000"}, {100}, ""},
        {"the other user's own", {SelectorKind::Match, 0, "app.jar", "65534"}, {200}, ""},
        {"only the decoy matches",
         {SelectorKind::Match, 0, "decoy", "1000"},
         {},
         "process 200 runs as nobody, not as 1000"},
        {"a pid of the user", {SelectorKind::Pid, 100, "", "1000"}, {100}, ""},
        {"a pid of another user",
         {SelectorKind::Pid, 200, "", "1000"},
         {},
         "process 200 runs as nobody, not as 1000"},
        {"an unknown user", {SelectorKind::Pid, 100, "", "varn"}, {}, "no user varn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pids = SelectRuntimes(c.selector, runtimes, files, processes);
        if (c.refusal.empty()) {
            ASSERT_TRUE(pids) << pids.error().Message;
            EXPECT_EQ(*pids, c.pids);
            continue;
        }
        ASSERT_FALSE(pids);
        // The whole message is compared here. It names the process's user by its owner text,
        // "nobody", but repeats the wanted user as it was given, "1000".
        EXPECT_EQ(pids.error().Message, c.refusal);
    }
}

// What makes a runtime here is the varn.home property on its command line: process 20 runs java
// without it and is dropped. Process 30 has no command line and is skipped without failing the
// rest.
TEST(Selector, RuntimeCommandLinesKeepsRuntimesOnly) {
    fakes::FakeProcessFacts facts;
    facts.Processes[1].Cmd = "/sbin/init";
    facts.Processes[10].Cmd = "java -Dvarn.home=/opt/varn Main";
    facts.Processes[20].Cmd = "java -jar other.jar";
    facts.Processes[30] = {};  // its command line cannot be read
    facts.Processes[40].Cmd = "/usr/bin/java -Dvarn.home=/srv/varn -Xmx1g Main";
    facts.Processes[40].Exe = "/usr/lib/jvm/bin/java";
    const auto runtimes = RuntimeCommandLines(facts);
    // This must be an ASSERT, because the lines below index both elements.
    ASSERT_EQ(runtimes.size(), 2u);
    EXPECT_EQ(runtimes[0].Pid, 10);
    EXPECT_EQ(runtimes[1].Pid, 40);
    EXPECT_EQ(runtimes[1].Cmd, "/usr/bin/java -Dvarn.home=/srv/varn -Xmx1g Main");
    EXPECT_EQ(runtimes[1].JavaExec, "/usr/lib/jvm/bin/java");
    // An unknown executable does not drop a runtime; the field just stays empty.
    EXPECT_EQ(runtimes[0].JavaExec, "");
    // Nothing but the command lines was read: no program ran, no owner was asked.
    EXPECT_EQ(facts.Calls.count("Owner"), 0u);

    // A failed listing of processes looks the same to the caller as a system without runtimes: an
    // empty result, with no error to inspect.
    facts.ListFails = true;
    EXPECT_TRUE(RuntimeCommandLines(facts).empty());
}

TEST(Selector, DescriptionNamesTheSelector) {
    // A description has to stay on one line and be unambiguous. A newline in a path is shown as
    // the two characters \n, and match text is put in quotes with its own quotes escaped, so app
    // "x".jar appears as "app \"x\".jar".
    const struct {
        Selector selector;
        std::string description;
    } cases[] = {
        {{SelectorKind::Pid, 4242, ""}, "whose pid is 4242"},
        {{SelectorKind::PidFile, 0, "/run/varn/varn.pid"}, "whose pid is in /run/varn/varn.pid"},
        {{SelectorKind::Match, 0, "app \"x\".jar"}, R"(that matches "app \"x\".jar")"},
        {{SelectorKind::PidFile, 0, "/tmp/a\nb.pid"}, R"(whose pid is in /tmp/a\nb.pid)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.selector.Description(), c.description);
    }
}

}  // namespace
}  // namespace trevlin::processlocator
