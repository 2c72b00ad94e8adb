// Background children for tests.
#include "tests/support/backgroundProgram.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace trevlin::test {
namespace {

// Starts a child with its output redirected to two files in a private temporary directory, then
// watches it by polling: the files are reread and waitpid is asked without blocking. WaitForErr
// and Wait share reaped and waitStatus, so whichever sees the end first stores the status and the
// other uses it. Once reaped is set the pid is no longer signalled or waited for, because the
// kernel may give the number to another process. The free functions poll for a file and scan /proc
// for child processes in the same spirit.
constexpr auto pollInterval = std::chrono::milliseconds(20);

}  // namespace

util::Result<BackgroundProgram> BackgroundProgram::Start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const RunOptions& options) {
    BackgroundProgram child;
    child.dir = std::make_unique<TempDir>();
    const std::string out = child.dir->File("stdout");
    const std::string err = child.dir->File("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's first read gets end of file, so it cannot wait on the input of the test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = SpawnInOwnGroup(program, args, options, actions, pid);
    // The spawn returns its error number instead of setting errno. child.pid is still 0 here, so
    // the destructor of child has no process to end.
    if (spawned != 0) {
        return util::Fail("starting " + program + " failed: " + std::strerror(spawned), spawned);
    }
    child.pid = pid;
    return child;
}

util::Result<BackgroundProgram> BackgroundProgram::StartTrevlin(
    const std::vector<std::string>& args, const RunOptions& options) {
    return Start(TREVLIN_BINARY, args, options);
}

BackgroundProgram::BackgroundProgram(BackgroundProgram&& other) noexcept
    : pid(other.pid),
      reaped(other.reaped),
      waitStatus(other.waitStatus),
      dir(std::move(other.dir)) {
    // A pid of 0 makes the destructor of the moved-from object do nothing, so the child is ended
    // once, by its new owner.
    other.pid = 0;
}

BackgroundProgram::~BackgroundProgram() {
    // The test for a positive pid matters: kill with 0 as its target would signal the test's own
    // process group.
    if (pid > 0 && !reaped) {
        // The negative number addresses the whole group, which also reaches processes the child
        // started in it. The second call reaches the child by its own id.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        // A signal can interrupt waitpid before the child is collected. Without the retry the
        // child would stay behind as a zombie.
        while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string BackgroundProgram::Out() const { return ReadFile(dir->File("stdout")); }

std::string BackgroundProgram::Err() const { return ReadFile(dir->File("stderr")); }

bool BackgroundProgram::WaitForErr(std::string_view text, std::chrono::seconds deadline) {
    return WaitForErr(text, 1, deadline);
}

bool BackgroundProgram::WaitForErr(std::string_view text, std::size_t times,
                                   std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // The whole file is read again each round, and colour codes are removed first because they
        // could split the text being sought.
        const std::string err = StripColours(Err());
        std::size_t seen = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" is seen
        // twice in "aaa". It stops as soon as times is reached.
        for (auto at = err.find(text); at != std::string::npos && seen < times;
             at = err.find(text, at + 1)) {
            ++seen;
        }
        if (seen >= times) {
            return true;
        }
        // This comes after the search, so even a deadline of zero gets one look at the output.
        if (reaped || std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The child may write its last lines between the read above and its end. Setting reaped
        // and looping without a sleep searches the final output before the check above gives up.
        if (!reaped && waitpid(pid, &waitStatus, WNOHANG) == pid) {
            reaped = true;  // one more look at the output it left
            continue;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

void BackgroundProgram::Signal(int sig) const {
    if (pid > 0 && !reaped) {
        kill(pid, sig);
    }
}

RunResult BackgroundProgram::Wait(std::chrono::seconds deadline) {
    RunResult result;
    const auto end = std::chrono::steady_clock::now() + deadline;
    // If WaitForErr has already reaped the child, the loop is skipped and the stored waitStatus is
    // decoded below.
    while (!reaped) {
        const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            result.TimedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block. It fills waitStatus, and a child
            // killed here is reported with both TimedOut and Signal 9.
            while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    if (WIFEXITED(waitStatus)) {
        result.ExitStatus = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.Signal = WTERMSIG(waitStatus);
    }
    // Read only after the child was reaped, so everything it wrote to the files itself is
    // included.
    result.Out = Out();
    result.Err = Err();
    return result;
}

bool WaitForFile(const std::string& path, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::error_code ec;
    // An error from exists counts as "not there yet" and polling goes on. The path is checked
    // before the clock, so a file already present succeeds whatever the deadline.
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

std::vector<std::int32_t> ChildrenOf(std::int32_t parent) {
    std::vector<std::int32_t> children;
    std::error_code ec;
    // With ec passed, a /proc that cannot be opened gives an empty loop, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Field 4 of stat, the parent, follows the state after the command name's last ")".
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        // The command name may itself hold spaces and parentheses. For "42 (my (x) app) S 7" the
        // last ")" leaves " S 7", giving state S and parent 7.
        const auto close = stat.rfind(')');
        // A process can end between the listing and the read, so a stat without the expected shape
        // is skipped.
        if (close == std::string::npos) {
            continue;
        }
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            std::int32_t pid = 0;
            std::from_chars(name.data(), name.data() + name.size(), pid);
            children.push_back(pid);
        }
    }
    return children;
}

}  // namespace trevlin::test
