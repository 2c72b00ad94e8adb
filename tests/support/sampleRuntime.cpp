// Starting, watching and stopping the sample runtime JVM for tests.
#include "tests/support/sampleRuntime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "util/text.hpp"

// Runs a JVM as a child of the test process and owns it from fork to reap. SampleRuntime::Start
// turns the options into an argument list, hands it to StartTiedChild and polls a private
// directory until the ready file has content, whose key=value words fill in the ports and the held
// bytes. Two fields carry ownership: a pid above 0 means a child still has to be reaped, and a dir
// that is not empty means a directory still has to be removed. Stop, the moves and the destructor
// keep both with exactly one object.
extern char** environ;

namespace trevlin::test {
namespace {

// A loaded build machine can take many seconds to start a JVM; the deadline only bounds a hang.
constexpr auto readyDeadline = std::chrono::seconds(120);
// The longest time Stop leaves between SIGTERM and SIGKILL.
constexpr auto stopGrace = std::chrono::seconds(15);
constexpr auto pollStep = std::chrono::milliseconds(20);

// A file that is missing gives "", the same as an empty one; Start relies on this to poll for the
// ready file before it exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns "" on failure and leaves errno for the caller's message. An unset or empty TMPDIR falls
// back to /tmp. mkdtemp replaces the X's in place, so pattern must be a writable string, and it
// makes the directory accessible to its owner only.
std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/trevlin-sample-XXXXXX", base && *base ? base : "/tmp");
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// Keeps the order of the list: "4000,4001" gives {4000, 4001}. An empty list returns early, so
// that no empty piece can turn into a port 0.
std::vector<std::uint16_t> parsePorts(std::string_view list) {
    std::vector<std::uint16_t> ports;
    if (list.empty()) {
        return ports;
    }
    for (const auto& piece : util::Split(list, ",")) {
        std::uint16_t port = 0;
        std::from_chars(piece.data(), piece.data() + piece.size(), port);
        ports.push_back(port);
    }
    return ports;
}

// Waits up to `grace` for the child to end and reaps it; true when it ended.
bool waitForExit(pid_t pid, std::chrono::milliseconds grace, int& status) {
    // A pidfd becomes readable when the process ends, even if that happened before it was opened,
    // so poll wakes at once instead of at the next step. Where the kernel has no pidfd_open the
    // call gives -1 and the loop below polls waitpid instead.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int rc = 0;
        do {
            rc = poll(&p, 1, static_cast<int>(grace.count()));
        } while (rc < 0 && errno == EINTR);
        close(pidfd);
        // poll reaps nothing, so waitpid must still collect the status. After a timeout it returns
        // 0, which makes the result false and leaves the child to the caller.
        return waitpid(pid, &status, WNOHANG) == pid;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(pollStep);
    }
    return false;
}

}  // namespace

std::string SampleRuntimeHome() {
    return std::string(TREVLIN_FIXTURES_DIR) + "/sampleRuntime/home";
}

// After the fork the child can report trouble only by its exit status: 127 when the parent is
// gone, a stream cannot be opened or exec fails, 126 for the ids or the working directory, 125 for
// the cgroup. A returned pid therefore does not mean that the program runs.
util::Result<std::int32_t> StartTiedChild(std::vector<std::string> argv, const std::string& logFile,
                                          std::optional<std::uint32_t> runAsId,
                                          std::optional<std::uint32_t> runAsGroup,
                                          const std::string& workingDirectory,
                                          const std::string& joinGroupProcs) {
    // Id 1000 without a group gives group 1000; with group 50 it gives 50. The final 0 is never
    // applied, because the ids change only when runAsId is set.
    const std::uint32_t group = runAsGroup.value_or(runAsId.value_or(0));
    // Built before the fork, since allocating in the child could deadlock on a lock that another
    // thread held. The pointers refer to the strings of argv, which is this function's own copy.
    std::vector<char*> words;
    for (auto& word : argv) {
        words.push_back(word.data());
    }
    words.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        return tl::unexpected(util::SystemError("starting", argv.at(0), errno));
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec. The child must not outlive a test process that
        // dies without running destructors, and must not inherit a blocked or ignored SIGTERM
        // from a test that set up its own signal handling.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call sends no signal any more; the changed parent
        // pid is the only trace of it.
        if (getppid() != parent) {
            _exit(127);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // exec resets handlers by itself but keeps ignored signals ignored, hence the loop over
        // all of them. SIGKILL and SIGSTOP refuse the call, which does not matter as they cannot
        // be changed anyway.
        for (int sig = 1; sig < NSIG; ++sig) {
            sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (in < 0 || out < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Done before the ids change, as the target user may lack the right to write this file,
        // and before exec, so that the program is in the group from its first instruction.
        if (!joinGroupProcs.empty()) {
            // "0" names the writer itself.
            const int procs = open(joinGroupProcs.c_str(), O_WRONLY);
            if (procs < 0 || write(procs, "0", 1) != 1) {
                _exit(125);
            }
            close(procs);
        }
        // The user id goes last: once root is given up, setgroups and setgid would be refused.
        if (runAsId &&
            (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(*runAsId) != 0)) {
            _exit(126);
        }
        // Runs with the new ids, so the target user must be able to enter the directory. The log
        // and cgroup paths were opened earlier and so resolve against the parent's directory,
        // while a relative program path resolves against this one.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        execvpe(words[0], words.data(), environ);
        _exit(127);
    }
    return child;
}

// Each early return destroys rt, which stops a child that was started and removes the directory.
// Messages that quote the log are built before that happens.
util::Result<SampleRuntime> SampleRuntime::Start(const SampleRuntimeOptions& options) {
    SampleRuntime rt;
    rt.dir = makeTempDir();
    if (rt.dir.empty()) {
        return tl::unexpected(util::SystemError("creating", "a temporary directory", errno));
    }
    rt.home = options.Home.empty() ? SampleRuntimeHome() : options.Home;
    const std::string readyFile = rt.dir + "/ready";
    const std::string logFile = rt.dir + "/output.log";

    rt.args.push_back(options.Java.empty() ? std::string(TREVLIN_SAMPLE_JAVA) : options.Java);
    rt.args.push_back("-Dvarn.home=" + rt.home);
    rt.args.insert(rt.args.end(), options.JavaOptions.begin(), options.JavaOptions.end());
    // Java hands the words after the class name to the program, so JVM options have to stand
    // before this line and the program's own options after it.
    rt.args.insert(rt.args.end(), {"-cp", TREVLIN_SAMPLE_CLASSES, "SampleRuntime"});
    const std::pair<const char*, int> counts[] = {{"threads", options.IdleThreads},
                                                  {"busy", options.BusyThreads},
                                                  {"listeners", options.Listeners},
                                                  {"connections", options.Connections},
                                                  {"close-wait", options.CloseWait},
                                                  {"udp", options.UdpSockets},
                                                  {"gc-pressure", options.GcPressure},
                                                  {"classes", options.Classes},
                                                  {"files", options.Files}};
    for (const auto& [name, n] : counts) {
        // A count of 3 for threads becomes "--threads=3"; a zero adds no word.
        if (n != 0) {
            rt.args.push_back(fmt::format("--{}={}", name, n));
        }
    }
    if (!options.StartFile.empty()) {
        rt.args.push_back("--start-file=" + options.StartFile);
    }
    if (options.GrowNativeMiB > 0) {
        rt.args.push_back(fmt::format("--grow-native={}", options.GrowNativeMiB));
    }
    if (options.Crash) {
        rt.args.push_back("--crash");
    }
    // Tests for presence, not value, so that an exit with status 0 can be asked for.
    if (options.ExitStatus) {
        rt.args.push_back(fmt::format("--exit={}", *options.ExitStatus));
    }
    if (options.FillHeap) {
        rt.args.push_back("--fill-heap");
    }
    if (options.HeapFraction != 0) {
        rt.args.push_back(fmt::format("--heap={}", options.HeapFraction));
    }
    if (!options.SpinningThread.empty()) {
        rt.args.push_back("--spin=" + options.SpinningThread);
    }
    rt.args.push_back("--ready-file=" + readyFile);

    // The runtime writes its ready file into the private directory, so it must own it.
    if (options.RunAsId && chown(rt.dir.c_str(), *options.RunAsId,
                                 options.RunAsGroup.value_or(*options.RunAsId)) != 0) {
        return tl::unexpected(util::SystemError("handing over", rt.dir, errno));
    }
    const auto started = StartTiedChild(rt.args, logFile, options.RunAsId, options.RunAsGroup,
                                        options.WorkingDirectory, options.JoinGroupProcs);
    if (!started) {
        return tl::unexpected(started.error());
    }
    const pid_t child = *started;
    // From here on the destructor of rt stops the child.
    rt.pid = child;

    const auto deadline = std::chrono::steady_clock::now() + readyDeadline;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // The child is already reaped, and its pid may be given to another process; Stop must
            // not signal it.
            rt.pid = 0;
            return util::Fail(
                fmt::format("the sample runtime ended before it was ready "
                            "(wait status {}); its output:\n{}",
                            status, readFile(logFile)));
        }
        const std::string ready = readFile(readyFile);
        if (!ready.empty()) {
            // For example "tcp=4000,4001 held=1048576" sets two ports and the held bytes. A word
            // without "=" is all key with an empty value, and unknown keys are skipped.
            for (const auto& word : util::SplitWhitespace(util::Trim(ready))) {
                const auto eq = word.find('=');
                const std::string_view key = std::string_view(word).substr(0, eq);
                const std::string_view value = eq == std::string::npos
                                                   ? std::string_view{}
                                                   : std::string_view(word).substr(eq + 1);
                if (key == "tcp") {
                    rt.tcpPorts = parsePorts(value);
                } else if (key == "udp") {
                    rt.udpPorts = parsePorts(value);
                } else if (key == "held") {
                    std::from_chars(value.data(), value.data() + value.size(), rt.heldBytes);
                }
            }
            if (!options.PidFile.empty()) {
                const std::string next = options.PidFile + ".new";
                std::FILE* file = std::fopen(next.c_str(), "we");
                const bool written = file != nullptr && std::fprintf(file, "%d\n", rt.pid) > 0;
                // fclose comes before the check of written, so the file is closed even when the
                // print failed, and it also reports errors that show only on flushing. The rename
                // happens only after both succeeded.
                if (file == nullptr || std::fclose(file) != 0 || !written ||
                    std::rename(next.c_str(), options.PidFile.c_str()) != 0) {
                    return tl::unexpected(util::SystemError("writing", options.PidFile, errno));
                }
            }
            return rt;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor of rt stops and reaps it.
            return util::Fail(
                fmt::format("the sample runtime was not ready in {} s; its output:\n{}",
                            readyDeadline.count(), readFile(logFile)));
        }
        std::this_thread::sleep_for(pollStep);
    }
}

// pid and dir are exchanged rather than moved: a moved int keeps its value, and two objects would
// then stop the same child or remove the same directory.
SampleRuntime::SampleRuntime(SampleRuntime&& other) noexcept
    : pid(std::exchange(other.pid, 0)),
      waitStatus(other.waitStatus),
      dir(std::exchange(other.dir, {})),
      home(std::move(other.home)),
      args(std::move(other.args)),
      tcpPorts(std::move(other.tcpPorts)),
      udpPorts(std::move(other.udpPorts)),
      heldBytes(other.heldBytes) {}

SampleRuntime& SampleRuntime::operator=(SampleRuntime&& other) noexcept {
    if (this != &other) {
        // The old runtime must end before its directory goes and its pid is overwritten. This can
        // block for the whole grace period.
        Stop();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        pid = std::exchange(other.pid, 0);
        waitStatus = other.waitStatus;
        dir = std::exchange(other.dir, {});
        home = std::move(other.home);
        args = std::move(other.args);
        tcpPorts = std::move(other.tcpPorts);
        udpPorts = std::move(other.udpPorts);
        heldBytes = other.heldBytes;
    }
    return *this;
}

SampleRuntime::~SampleRuntime() {
    Stop();
    if (!dir.empty()) {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

std::string SampleRuntime::Output() const {
    // Works after Stop too, since the log stays until the destructor. A moved-from object gives ""
    // instead of reading from the root directory.
    return dir.empty() ? std::string{} : readFile(dir + "/output.log");
}

int SampleRuntime::Stop() {
    // Besides making a second call harmless, this keeps 0 away from kill, which would signal the
    // test's own process group.
    if (pid <= 0) {
        return waitStatus;
    }
    const pid_t child = std::exchange(pid, 0);
    int status = 0;
    kill(child, SIGTERM);
    if (!waitForExit(child, stopGrace, status)) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // This is the raw wait status: an exit with 3 is stored as 768, a death by SIGKILL as 9.
    waitStatus = status;
    return waitStatus;
}

}  // namespace trevlin::test
