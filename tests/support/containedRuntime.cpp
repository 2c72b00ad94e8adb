// Making the test's container with unshare and a small shell script, and ending it.
#include "tests/support/containedRuntime.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// A loaded build machine can take many seconds to start a JVM; the deadline only bounds a hang.
constexpr auto readyDeadline = std::chrono::seconds(120);
constexpr auto stopGrace = std::chrono::seconds(15);
constexpr auto pollStep = std::chrono::milliseconds(20);

// Quotes a word for the shell.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The JDK that compiled the sample runtime, by its real path.
std::string jdkHome() {
    return fs::canonical(TREVLIN_SAMPLE_JAVA).parent_path().parent_path().string();
}

std::string script(const ContainedRuntimeOptions& options, const std::string& root,
                   const std::string& state) {
    const SampleRuntimeOptions& rt = options.Runtime;
    const bool own = options.PrivateTmpOnly;
    std::vector<std::string> java = {(own ? jdkHome() : root + "/jdk") + "/bin/java",
                                     "-Dvarn.home=" + (own ? SampleRuntimeHome() : root + "/varn")};
    java.insert(java.end(), rt.JavaOptions.begin(), rt.JavaOptions.end());
    java.insert(java.end(), {"-cp", own ? std::string(TREVLIN_SAMPLE_CLASSES) : root + "/classes",
                             "SampleRuntime"});
    const std::pair<const char*, int> counts[] = {
        {"threads", rt.IdleThreads},     {"busy", rt.BusyThreads},     {"listeners", rt.Listeners},
        {"connections", rt.Connections}, {"close-wait", rt.CloseWait}, {"udp", rt.UdpSockets}};
    for (const auto& [name, n] : counts) {
        if (n != 0) {
            java.push_back(fmt::format("--{}={}", name, n));
        }
    }
    if (rt.HeapFraction != 0) {
        java.push_back(fmt::format("--heap={}", rt.HeapFraction));
    }
    java.push_back("--ready-file=" + root + "/state/ready");
    std::string command;
    for (const auto& word : java) {
        command += quoted(word) + " ";
    }

    // The binds come before the private /tmp, whose tmpfs would hide a source under /tmp. /mnt
    // gets a tmpfs of its own, so the container's paths exist nowhere else.
    std::string text = "set -e\nmount -t tmpfs -o mode=0755 trevlin-ct /mnt\n";
    text += fmt::format("mkdir -p {0}/varn {0}/jdk {0}/classes {0}/state\n", quoted(root));
    if (own) {
        // The state directory alone, which the private /tmp would hide.
        text += fmt::format("mount --bind {} {}\n", quoted(state), quoted(root + "/state"));
        text += "mount -t tmpfs -o mode=1777 trevlin-ct-tmp /tmp\n";
        text += fmt::format("exec {}>{} 2>&1 </dev/null\n", command,
                            quoted(root + "/state/output.log"));
        return text;
    }
    text +=
        fmt::format("mount --bind {} {}\n", quoted(SampleRuntimeHome()), quoted(root + "/varn"));
    text += fmt::format("mount --bind {} {}\n", quoted(jdkHome()), quoted(root + "/jdk"));
    text += fmt::format("mount --bind {} {}\n", quoted(TREVLIN_SAMPLE_CLASSES),
                        quoted(root + "/classes"));
    text += fmt::format("mount --bind {} {}\n", quoted(state), quoted(root + "/state"));
    if (!options.Release.empty()) {
        text += fmt::format("mount --bind {} {}\n", quoted(state + "/release"),
                            quoted(root + "/jdk/release"));
    }
    text += "mount -t tmpfs -o mode=1777 trevlin-ct-tmp /tmp\n";
    // The runtime replaces the shell and so is the namespace's first process: when it dies, the
    // kernel ends everything else inside.
    text +=
        fmt::format("exec {}>{} 2>&1 </dev/null\n", command, quoted(root + "/state/output.log"));
    return text;
}

// Waits up to grace for the child to end and reaps it; true when it ended.
bool waitForExit(pid_t pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollStep);
    }
}

}  // namespace

util::Result<void> ContainedRuntime::Available() {
    if (::geteuid() != 0) {
        return util::Fail("making mount and pid namespaces needs root");
    }
    const RunResult probe = RunProgram(
        "unshare", {"--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "true"});
    if (probe.ExitStatus != 0) {
        return util::Fail(
            fmt::format("unshare cannot make mount and pid namespaces here: {}", probe.Err));
    }
    return {};
}

util::Result<ContainedRuntime> ContainedRuntime::Start(const ContainedRuntimeOptions& options) {
    ContainedRuntime rt;
    rt.state = std::make_unique<TempDir>();
    const std::string& state = rt.state->Path();
    rt.root = "/mnt/" + fs::path(state).filename().string();
    if (fs::exists(rt.root)) {
        return util::Fail(
            fmt::format("{} exists on this machine; the container needs a path that "
                        "does not",
                        rt.root));
    }
    if (!options.Release.empty()) {
        rt.state->WriteFile("release", options.Release);
    }
    const std::string scriptPath =
        rt.state->WriteFile("container.sh", script(options, rt.root, state));
    const std::string logPath = rt.state->File("unshare.log");

    // With --kill-child the end of unshare takes the runtime along. Without a pid namespace,
    // unshare and the shell replace themselves by the runtime.
    rt.privateTmpOnly = options.PrivateTmpOnly;
    const auto started = StartTiedChild(
        options.PrivateTmpOnly
            ? std::vector<std::string>{"unshare", "--mount", "sh", scriptPath}
            : std::vector<std::string>{"unshare", "--mount", "--pid", "--fork", "--kill-child",
                                       "--mount-proc", "sh", scriptPath},
        logPath);
    if (!started) {
        return tl::unexpected(started.error());
    }
    const pid_t child = *started;
    rt.unsharePid = child;

    const auto deadline = std::chrono::steady_clock::now() + readyDeadline;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            rt.unsharePid = 0;
            return util::Fail(
                fmt::format("the container ended before its runtime was ready (wait "
                            "status {}); its output:\n{}",
                            status, rt.Output()));
        }
        if (!ReadFile(rt.state->File("ready")).empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return util::Fail(
                fmt::format("the contained runtime was not ready in {} s; output:\n{}",
                            readyDeadline.count(), rt.Output()));
        }
        std::this_thread::sleep_for(pollStep);
    }
    if (options.PrivateTmpOnly) {
        rt.javaPid = child;
        return rt;
    }
    // The shell replaced itself by the runtime, so unshare's one child is the runtime.
    const auto children = ChildrenOf(child);
    if (children.size() != 1) {
        return util::Fail(
            fmt::format("unshare has {} children instead of the runtime alone", children.size()));
    }
    rt.javaPid = children.front();
    return rt;
}

ContainedRuntime::ContainedRuntime(ContainedRuntime&& other) noexcept
    : unsharePid(std::exchange(other.unsharePid, 0)),
      javaPid(std::exchange(other.javaPid, 0)),
      root(std::move(other.root)),
      privateTmpOnly(other.privateTmpOnly),
      state(std::move(other.state)) {}

ContainedRuntime::~ContainedRuntime() { Stop(); }

std::string ContainedRuntime::Jdk() const { return privateTmpOnly ? jdkHome() : root + "/jdk"; }

std::string ContainedRuntime::Output() const {
    if (!state) {
        return {};
    }
    return ReadFile(state->File("unshare.log")) + ReadFile(state->File("output.log"));
}

void ContainedRuntime::Stop() {
    if (unsharePid <= 0) {
        return;
    }
    // The runtime first: unshare then sees its child end, reaps it and ends itself. Without a
    // known runtime, unshare goes first and takes its child along (--kill-child).
    const pid_t child = std::exchange(unsharePid, 0);
    kill(javaPid > 0 ? std::exchange(javaPid, 0) : child, SIGKILL);
    if (!waitForExit(child, stopGrace)) {
        kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace trevlin::test
