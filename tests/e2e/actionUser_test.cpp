// The built binary run by root against runtimes of other users (an account the test makes, and
// uid 65534): the action and script triggers run as the runtime's user as a login would set it
// up, get none of root's secrets, and jcmd attaches as that user, so a link the user plants for
// it no longer lets it delete root's files. These tests make accounts and start processes of
// other users: root only.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// Serves as both uid and gid in the tables. No account is made for it, so the name and home
// expected of it come from the machine's own user database.
constexpr std::uint32_t nobody = 65534;

/// A user made for one test, with a group of its own and one more group, removed with both
/// groups when the guard goes.
class ThrowAwayAccount {
public:
    /// Makes the account with home as its home (which is not created). Fails with useradd's or
    /// groupadd's words.
    static util::Result<std::unique_ptr<ThrowAwayAccount>> Make(const std::string& home) {
        // The process id keeps test processes that run side by side apart: pid 1234 makes group
        // trvg1234 and user trvu1234. Two guards alive at once in one process would ask for the
        // same names.
        const std::string tag = std::to_string(::getpid());
        // The guard exists before anything is made, so each early return below runs the
        // destructor, which undoes just the steps whose flag is set. The constructor is private,
        // hence new instead of make_unique.
        auto account = std::unique_ptr<ThrowAwayAccount>(new ThrowAwayAccount);
        account->extraGroup = "trvg" + tag;
        const RunResult group = RunProgram("groupadd", {account->extraGroup});
        if (group.ExitStatus != 0) {
            return util::Fail("groupadd failed: " + group.Err);
        }
        // Set only after groupadd succeeded, so a group of that name that was there before is not
        // deleted.
        account->groupMade = true;
        account->Name = "trvu" + tag;
        // The extra group must already exist here, because --groups refuses unknown ones.
        // --user-group makes the primary group under the user's own name.
        const RunResult user = RunProgram(
            "useradd", {"--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin",
                        "--user-group", "--groups", account->extraGroup, account->Name});
        if (user.ExitStatus != 0) {
            return util::Fail("useradd failed: " + user.Err);
        }
        account->userMade = true;
        // Both calls return pointers to static storage that a later lookup may overwrite, so the
        // ids are copied out and the pointers not kept.
        const struct passwd* entry = ::getpwnam(account->Name.c_str());
        const struct group* extra = ::getgrnam(account->extraGroup.c_str());
        if (entry == nullptr || extra == nullptr) {
            return util::Fail("the new account is not in the databases");
        }
        account->Uid = entry->pw_uid;
        account->Gid = entry->pw_gid;
        account->ExtraGid = extra->gr_gid;
        return account;
    }
    ~ThrowAwayAccount() {
        // The user goes before the extra group, which also ends its membership there. userdel
        // refuses while the user still has processes, so a runtime started for the account has to
        // end before this guard does.
        if (userMade) {
            // Also removes the user's own group.
            (void)RunProgram("userdel", {Name});
        }
        if (groupMade) {
            (void)RunProgram("groupdel", {extraGroup});
        }
    }
    // A second guard for the same account would remove it while the first still relies on it.
    ThrowAwayAccount(const ThrowAwayAccount&) = delete;
    ThrowAwayAccount& operator=(const ThrowAwayAccount&) = delete;

    std::string Name;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    std::uint32_t ExtraGid = 0;

private:
    ThrowAwayAccount() = default;
    std::string extraGroup;
    bool groupMade = false;
    bool userMade = false;
};

/// A directory under a private temporary one that every user may enter and read.
std::string sharedDir(const TempDir& dir, const std::string& name) {
    // Another user needs the execute bit on each directory along the path, so the private parent
    // is opened as well as the new directory.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string path = dir.File(name);
    fs::create_directories(path);
    // Set explicitly, since the umask may have taken bits away when the directory was created.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

/// Writes an executable shell script that every user may run.
std::string sharedScript(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    // The read bit matters as much as the execute bit: /bin/sh, running as the other user, has to
    // open the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

/// The value after "key=" on its own line of text, up to the end of that line.
std::string valueOf(const std::string& text, const std::string& key) {
    // The newline before the key makes it match at the start of a line only, so "ids" is not found
    // within "script-ids=". It also means a value on the very first line of the text is not seen.
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
        return "(no " + key + ")";
    }
    // The 2 covers the newline and the equals sign. In "\nids=0:0\n" the match is at 0, so the
    // value starts at 0 + 3 + 2 = 5 and ends before the newline at 8. Without a closing newline,
    // substr stops at the end of the text.
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

/// PATH with the JDK that runs the sample runtime first, for its jcmd.
std::string pathWithJdk() {
    // The directory that holds the java binary also holds jcmd, and standing first it wins over
    // another JDK on the PATH.
    return fs::path(TREVLIN_SAMPLE_JAVA).parent_path().string() + ":" +
           std::string(std::getenv("PATH"));
}

// The action prints its identity and environment into the report and the trigger's script prints
// its ids into the log, so the two are checked separately. The cases differ in the runtime's user,
// the tool's working directory and --action-user.
TEST(ActionUser, TheActionAndScriptTriggersRunAsTheRuntimesUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make an account and run runtimes of other users";
    }
    TempDir dir;
    const std::string shared = sharedDir(dir, "shared");
    // The home is only named, never created, so finding it in HOME shows that the value comes from
    // the user database.
    auto account = ThrowAwayAccount::Make(shared + "/home-of-the-user");
    ASSERT_TRUE(account) << account.error().Message;
    // The bare echo puts a newline before ids=, which valueOf needs. ${USER-unset} tells a missing
    // variable from an empty one, and grep -c counts the environment lines that match one or more
    // of the patterns.
    const std::string action = sharedScript(shared, "action.sh",
                                            "echo\n"
                                            "echo ids=$(id -u):$(id -g)\n"
                                            "echo groups=$(id -G)\n"
                                            "echo home=$HOME\n"
                                            "echo user=${USER-unset}:${LOGNAME-unset}\n"
                                            "echo cwd=$(pwd)\n"
                                            "echo pid=$TREVLIN_PID\n"
                                            "echo secrets=$(env | grep -c -e ^AWS_ -e "
                                            "^CREDENTIALS_DIRECTORY= -e ^DEPLOY_TOKEN=)\n"
                                            "echo kept=${KEEP_ME-unset}\n");
    // This is the only trigger of the watch and a report is expected, so exit status 1 has to
    // count as its condition being met.
    const std::string check =
        sharedScript(shared, "check.sh", "echo script-ids=$(id -u):$(id -g)\nexit 1\n");
    // The tool's own directory: root's alone, which the other users may not enter.
    const std::string privateCwd = dir.File("private");
    fs::create_directory(privateCwd);
    // With mode 0700 the runtime's user cannot enter it. The first case therefore expects the
    // action in "/", while the root case expects it to stay here.
    fs::permissions(privateCwd, fs::perms::owner_all);

    // The expected secrets column is "0" or not: another number is never compared exactly.
    const struct {
        std::string name;
        std::uint32_t uid;
        std::uint32_t gid;
        std::vector<std::string> more;
        std::string cwd;
        std::string ids;
        std::string home;
        std::string user;
        std::string expectedCwd;
        std::string secrets;
        std::string summary;
    } cases[] = {
        {"an account with a group more, from a directory it may not enter",
         account.value()->Uid,
         account.value()->Gid,
         {},
         privateCwd,
         fmt::format("{}:{}", account.value()->Uid, account.value()->Gid),
         shared + "/home-of-the-user",
         account.value()->Name + ":" + account.value()->Name,
         "/",
         "0",
         fmt::format("Action and script triggers run as {} (uid {}), the runtime's user",
                     account.value()->Name, account.value()->Uid)},
        {"uid 65534, from a directory it may enter",
         nobody,
         nobody,
         {},
         shared,
         fmt::format("{}:{}", nobody, nobody),
         "/nonexistent",
         "nobody:nobody",
         shared,
         "0",
         fmt::format("Action and script triggers run as nobody (uid {}), the runtime's user",
                     nobody)},
        {"--action-user root keeps root and its environment",
         account.value()->Uid,
         account.value()->Gid,
         {"--action-user", "root"},
         privateCwd,
         "0:0",
         "/root",
         "root:root",
         privateCwd,
         "4",
         "Action and script triggers run as root (--action-user root)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRuntimeOptions options;
        options.RunAsId = c.uid;
        options.RunAsGroup = c.gid;
        auto runtime = SampleRuntime::Start(options);
        ASSERT_TRUE(runtime) << runtime.error().Message;
        const std::string pid = std::to_string(runtime->Pid());
        TempDir work;
        RunOptions run;
        run.WorkDir = c.cwd;
        // Four of these match the script's patterns: the two AWS_ ones, CREDENTIALS_DIRECTORY and
        // DEPLOY_TOKEN. KEEP_ME matches none and must get through in each case. HOME, USER and
        // LOGNAME hold root's values, so an environment passed on unchanged would show in the
        // report.
        run.Env = {{"AWS_SECRET_ACCESS_KEY", "root-secret"},
                   {"AWS_ACCESS_KEY_ID", "AKIAROOT"},
                   {"CREDENTIALS_DIRECTORY", "/run/credentials/trevlin"},
                   {"DEPLOY_TOKEN", "root-token"},
                   {"KEEP_ME", "kept"},
                   {"HOME", "/root"},
                   {"USER", "root"},
                   {"LOGNAME", "root"}};
        // -o 1 ends the watch after one action, which lets the run return, and -c 1 keeps the wait
        // for the first check short.
        std::vector<std::string> args = {
            "watch", "-d", "--script", "-p", pid,    "-t", "script=" + check, "-c",
            "1",     "-o", "1",        "-a", action, "-w", work.Path()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunResult r = RunTrevlin(args, run);
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find(c.summary), std::string::npos) << err;
        EXPECT_NE(err.find("script-ids=" + c.ids), std::string::npos) << err;
        // Holds for the root case too: the action may receive the secret there, but the log must
        // not print it, even with -d.
        EXPECT_EQ(err.find("root-secret"), std::string::npos) << err;
        const bool warned =
            err.find("WARN[") != std::string::npos &&
            err.find(
                "--action-user root: the action and script triggers run as "
                "root, so the runtime's user can act with root's rights") != std::string::npos;
        // Only the --action-user root case has extra arguments, so the warning must appear there
        // and in no other case.
        EXPECT_EQ(warned, !c.more.empty()) << err;

        const auto reports = ReportsOf(work.Path(), runtime->Pid());
        // Has to stop the case, as reports[0] is read next.
        ASSERT_EQ(reports.size(), 1U) << err;
        // Created by the tool, as root, and written through the pipe.
        EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        const std::string report = ReadFile(reports[0]);
        EXPECT_EQ(valueOf(report, "ids"), c.ids) << report;
        EXPECT_EQ(valueOf(report, "home"), c.home) << report;
        EXPECT_EQ(valueOf(report, "user"), c.user) << report;
        EXPECT_EQ(valueOf(report, "cwd"), c.expectedCwd) << report;
        EXPECT_EQ(valueOf(report, "pid"), pid) << report;
        // Root keeps its environment whole, with whatever of these the test's own has.
        if (c.secrets == "0") {
            EXPECT_EQ(valueOf(report, "secrets"), "0") << report;
        } else {
            EXPECT_NE(valueOf(report, "secrets"), "0") << report;
        }
        EXPECT_EQ(valueOf(report, "kept"), "kept") << report;
        // Leaves out uid 65534, which is not in the extra group, and the root case, whose action
        // has root's groups.
        if (c.uid == account.value()->Uid && c.more.empty()) {
            // The groups of the account as initgroups gives them, not the runtime's (none).
            const std::string groups = " " + valueOf(report, "groups") + " ";
            // The spaces on both sides make the gid match as a whole number: 100 is not found in "
            // 1001 ".
            EXPECT_NE(groups.find(fmt::format(" {} ", account.value()->ExtraGid)),
                      std::string::npos)
                << report;
        }
    }
}

// The attach itself is checked with uid 65534. The account's case plants a link to root's file
// under the name jcmd uses and checks that the file outlives the run.
TEST(ActionUser, JcmdAttachesAsTheRuntimesUserAndItsLinkDeletesNothingOfRoots) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make an account and run runtimes of other users";
    }
    TempDir dir;
    const std::string shared = sharedDir(dir, "shared");
    auto account = ThrowAwayAccount::Make("/nonexistent");
    ASSERT_TRUE(account) << account.error().Message;
    // Root's file, in a directory of root's alone.
    TempDir rootsOwn;
    const std::string secret = rootsOwn.WriteFile("secret", "root's\n");
    // Readable and writable by root alone, so only a step taken with root's rights could change
    // it.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    const struct {
        std::string name;
        std::uint32_t uid;
        std::uint32_t gid;
        bool plantLink;
    } cases[] = {
        {"uid 65534: the first attach works", nobody, nobody, false},
        {"the account plants a link where jcmd makes its attach file", account.value()->Uid,
         account.value()->Gid, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime's working directory is its user's: the attach file is made there.
        const std::string cwd = shared + "/cwd-" + std::to_string(c.uid);
        fs::create_directory(cwd);
        // The directory was created by root. Without the change of owner, the runtime's user could
        // not create or delete a file in it.
        ASSERT_EQ(::chown(cwd.c_str(), c.uid, c.gid), 0);
        SampleRuntimeOptions options;
        options.RunAsId = c.uid;
        options.RunAsGroup = c.gid;
        options.WorkingDirectory = cwd;
        auto runtime = SampleRuntime::Start(options);
        ASSERT_TRUE(runtime) << runtime.error().Message;
        const std::string pid = std::to_string(runtime->Pid());
        // The attach file's name carries the target's process id, such as .attach_pid4321, so the
        // link can be made only once the runtime has started.
        const std::string link = cwd + "/.attach_pid" + pid;
        if (c.plantLink) {
            fs::create_symlink(secret, link);
            // lchown changes the owner of the link itself. chown would follow it and give root's
            // file to the user.
            ASSERT_EQ(::lchown(link.c_str(), c.uid, c.gid), 0);
        }
        TempDir work;
        RunOptions run;
        // The action calls jcmd by its bare name, so it is looked up on this PATH.
        run.Env["PATH"] = pathWithJdk();
        const RunResult r =
            RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1", "-o", "1", "-a",
                        "jcmd <PID> VM.version", "-w", work.Path()},
                       run);
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_TRUE(fs::exists(secret)) << err;
        EXPECT_EQ(ReadFile(secret), "root's\n");
        const auto reports = ReportsOf(work.Path(), runtime->Pid());
        ASSERT_EQ(reports.size(), 1U) << err;
        // With the link in place the attach is allowed to fail, so the report's content counts
        // only in the case without one. The exit status, the single report and root's file are
        // checked in both.
        if (!c.plantLink) {
            EXPECT_EQ(err.find("Can't execute configured action"), std::string::npos) << err;
            const std::string report = ReadFile(reports[0]);
            // jcmd starts its answer with the process id and a colon on a line of their own, such
            // as "4321:", followed by the version text.
            EXPECT_NE(report.find(pid + ":\n"), std::string::npos) << report;
            EXPECT_NE(report.find("JDK "), std::string::npos) << report;
        }
    }
}

// The refusal must come before the watch begins: exit status 1, a message naming the program and
// the user, and no report. The last case shows that the same program is accepted once the action
// runs as root.
TEST(ActionUser, AProgramTheRuntimesUserMayNotRunStopsTheStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a runtime of another user";
    }
    TempDir dir;
    const std::string shared = sharedDir(dir, "shared");
    const std::string runnable = sharedScript(shared, "ok.sh", "exit 1\n");
    // Root's own: others may not run it.
    const std::string rootsOnly = sharedScript(shared, "roots.sh", "exit 1\n");
    // Takes back the rights sharedScript gave, leaving mode 0700. The directory stays open, so the
    // script's own mode is what keeps the user out.
    fs::permissions(rootsOnly, fs::perms::owner_all);
    SampleRuntimeOptions options;
    options.RunAsId = nobody;
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    // The common end of both messages. The path shows up twice in the full text: in backquotes as
    // the configured command, and here in double quotes as the program that was refused.
    const std::string refused = fmt::format(
        "cannot run: \"{}\" may not be executed by user {}, the runtime's user", rootsOnly, nobody);
    // An empty fatal text marks the case in which the watch has to run. In the script trigger's
    // case the action is one the user may run, so the trigger alone can cause the refusal.
    const struct {
        std::string name;
        std::string action;
        std::string trigger;
        std::vector<std::string> more;
        std::string fatal;
    } cases[] = {
        {"the action",
         rootsOnly,
         "time=1",
         {},
         "Can't start the watch: the action `" + rootsOnly + "` " + refused},
        {"a script trigger",
         runnable,
         "script=" + rootsOnly,
         {},
         "Can't start the watch: the script trigger `" + rootsOnly + "` " + refused},
        {"root's own action with --action-user root",
         rootsOnly,
         "time=1",
         {"--action-user", "root"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        std::vector<std::string> args = {"watch",   "--script", "-p", pid,        "-t",
                                         c.trigger, "-c",       "1",  "-o",       "1",
                                         "-a",      c.action,   "-w", work.Path()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunResult r = RunTrevlin(args);
        const std::string err = StripColours(r.Err);
        if (c.fatal.empty()) {
            // The action script itself ends with status 1, yet the watch is expected to end with 0
            // and keep its report: a failing action does not become the tool's exit status.
            EXPECT_EQ(r.ExitStatus, 0) << err;
            EXPECT_EQ(ReportsOf(work.Path(), runtime->Pid()).size(), 1U) << err;
        } else {
            EXPECT_EQ(r.ExitStatus, 1) << err;
            EXPECT_NE(err.find(c.fatal), std::string::npos) << err;
            // The work directory is new for each case, so a report found here could only come from
            // an action that ran despite the refusal.
            EXPECT_TRUE(ReportsOf(work.Path(), runtime->Pid()).empty());
        }
    }
}

}  // namespace
}  // namespace trevlin::test
