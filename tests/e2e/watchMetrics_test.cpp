// `trevlin watch --metrics` through the built binary against the sample runtime: the file is a
// valid exposition whenever it is read (promtool judges), and Debian's node exporter serves its
// figures from its textfile directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Full paths, so that PATH has no say in which program runs; the tests that need one are skipped
// when it is missing.
constexpr const char* promtool = "/usr/bin/promtool";
constexpr const char* nodeExporter = "/usr/bin/prometheus-node-exporter";

// Each test has its own work directory, while the watched runtime and its pid come from the base
// class.
class WatchMetrics : public SharedRuntimeTest {
protected:
    // The triggers are added in the order given, and that order counts: once one of them fires,
    // the later ones are not asked in that check. What is in more comes last.
    std::vector<std::string> watchArgs(const std::vector<std::string>& triggers,
                                       const std::string& metrics,
                                       const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"watch", "--script",   "-p",        pid,
                                         "-a",    "echo fired", "-c",        "1",
                                         "-w",    dir.Path(),   "--metrics", metrics};
        for (const auto& t : triggers) {
            args.insert(args.end(), {"-t", t});
        }
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // As a member it outlives the watches the test bodies start, so their work directory is there
    // until they are gone.
    TempDir dir;
};

/// Returns the value of the sample line that starts with series (name and labels), or an empty
/// text when text has none.
std::string sampleValue(const std::string& text, const std::string& series) {
    // The newline before and the space after tie the match to a whole series at the start of a
    // line: without the space, trevlin_up would also match a longer name that begins with it. A
    // sample on the very first line of text is not found.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
        return {};
    }
    // The 2 stands for the newline and the space around the series. In "\ntrevlin_up 1\n" at is 0
    // and the series has 10 characters, so start is 12 and the value is the one character before
    // the newline at 13. Without a closing newline the rest of the text is taken.
    const auto start = at + series.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

/// Returns why text is not a valid exposition by promtool's judgement, or an empty text.
std::string promtoolProblem(const std::string& text) {
    // The text goes in through standard input, so what is judged is exactly what was read,
    // although the watch may have rewritten the file since.
    RunOptions options;
    options.Stdin = text;
    options.Deadline = 60s;
    const RunResult r = RunProgram(promtool, {"check", "metrics"}, options);
    // The exit status alone decides; the printed text just explains a failure.
    if (r.ExitStatus == 0) {
        return {};
    }
    return "promtool: " + r.Out + r.Err;
}

// Of the three triggers the first is not expected to hold, the second fires at each check, and the
// third is then not asked. The cooldown keeps this to one action, so the firing count stays fixed
// while the file goes on being rewritten under the reader.
TEST_F(WatchMetrics, TheFileIsAValidExpositionEveryTimeItIsRead) {
    if (!fs::exists(promtool)) {
        GTEST_SKIP() << promtool << " is missing (Debian's prometheus package)";
    }
    const std::string metrics = dir.File("trevlin.prom");
    auto w = BackgroundProgram::StartTrevlin(watchArgs({"fds>100000", "thread>0", "time=3600"},
                                                       metrics, {"-o", "0", "--cooldown", "3600"}));
    ASSERT_TRUE(w) << w.error().Message;
    ASSERT_TRUE(WaitForFile(metrics)) << w->Err();

    // Read as fast as the checks go, across several rewrites of the file.
    std::set<std::string> checks;
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Both goals must be met: enough reads, and reads that saw different checks. The deadline ends
    // the loop when the watch does not get on, and the two expectations after it then fail.
    while ((reads < 50 || checks.size() < 3) && std::chrono::steady_clock::now() < deadline) {
        // Reading at a random moment is the point: a half-written file would show as a missing
        // last newline, a complaint of promtool or a missing series.
        const std::string text = ReadFile(metrics);
        ++reads;
        SCOPED_TRACE("read " + std::to_string(reads) + ":\n" + text);
        ASSERT_TRUE(text.ends_with("\n"));
        ASSERT_EQ(promtoolProblem(text), "");
        ASSERT_EQ(sampleValue(text, "trevlin_up"), "1");
        ASSERT_EQ(sampleValue(text, "trevlin_watched_pid"), pid);
        ASSERT_NE(sampleValue(text, "trevlin_firings_total{trigger=\"thread>0\"}"), "");
        // A set counts each value once, however often the same check was read. Three different
        // values mean that the file was rewritten at least twice in between.
        checks.insert(sampleValue(text, "trevlin_checks_total"));
    }
    EXPECT_GE(reads, 50);
    EXPECT_GE(checks.size(), 3U);
    // Once a firing was skipped, the one action has run, so the figures read next must show
    // exactly one firing.
    ASSERT_TRUE(w->WaitForErr("action skipped: cooldown"));
    // Read before the signal, to be held against the file the watch leaves behind at its end.
    const std::string during = ReadFile(metrics);
    w->Signal(SIGTERM);
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;

    // The figures of the last check (a trigger after one that fires is not asked), the one
    // firing.
    const std::string threads =
        sampleValue(during, "trevlin_check_value{trigger=\"thread>0\",kind=\"thread\"}");
    // std::stoi throws on an empty text, so a missing figure is turned into 0 and fails the
    // expectation with the file as its message.
    EXPECT_GT(std::stoi(threads.empty() ? "0" : threads), 0) << during;
    // This trigger stands before the one that fires, so it is asked at each check and has a figure
    // even though its condition does not hold.
    EXPECT_NE(sampleValue(during, "trevlin_check_value{trigger=\"fds>100000\",kind=\"fds\"}"), "")
        << during;
    // A time trigger has no figure.
    EXPECT_EQ(during.find("trevlin_check_value{trigger=\"time=3600\""), std::string::npos);
    EXPECT_EQ(sampleValue(during, "trevlin_firings_total{trigger=\"thread>0\"}"), "1") << during;
    EXPECT_EQ(sampleValue(during, "trevlin_actions_failed_total"), "0") << during;
    EXPECT_NE(sampleValue(during, "trevlin_last_firing_timestamp_seconds"), "0") << during;
    // The restart counter has to be absent from this watch's file, not stand at 0.
    EXPECT_EQ(during.find("trevlin_runtime_restarts_total"), std::string::npos) << during;

    // The file stays when the watch ends and is still valid; trevlin_up at 0 is how a reader tells
    // a stopped watch from a running one.
    const std::string ended = ReadFile(metrics);
    EXPECT_EQ(sampleValue(ended, "trevlin_up"), "0") << ended;
    EXPECT_EQ(promtoolProblem(ended), "");
    // The metrics file lies in the work directory here, so one look covers leftovers of both the
    // reports and the metrics.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    EXPECT_NE(StripColours(r.Err).find("  Metrics written to " + metrics + " after every check"),
              std::string::npos);
}

/// Returns a TCP port on 127.0.0.1 that was free a moment ago, or 0.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // Zeroed, so the port is 0, which asks the system to pick a free one at bind; getsockname then
    // tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stays 0 when either call fails, and the caller checks for that. The socket is closed in both
    // cases.
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // The address holds the port in network byte order.
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The figures go from the watch to a file, from there through the exporter's parser, and out again
// over HTTP. With --for 3 and -o 1 the watch acts at its third check and then ends by itself, so
// the exporter has to be asked before that to see it running.
TEST_F(WatchMetrics, TheNodeExporterServesTheFiguresFromItsTextfileDirectory) {
    if (!fs::exists(nodeExporter)) {
        GTEST_SKIP() << nodeExporter << " is missing (Debian's prometheus-node-exporter)";
    }
    // A directory of its own, so that the exporter finds neither the script nor the reports beside
    // the metrics file.
    const std::string textfiles = dir.File("textfile");
    fs::create_directory(textfiles);
    // A trigger whose expression holds the characters a label value escapes.
    const std::string ok = WriteScript(dir, "ok.sh", "exit 0\n");
    // The second trigger is put in double quotes and its inner quote is doubled: a""b\c within the
    // quotes stands for a"b\c. Its script succeeds, so its condition does not hold and its firing
    // count stays 0.
    auto w = BackgroundProgram::StartTrevlin(
        watchArgs({"thread>0", "\"" + std::string("script=") + ok + " a\"\"b\\c\""},
                  textfiles + "/trevlin.prom", {"-o", "1", "--for", "3"}));
    ASSERT_TRUE(w) << w.error().Message;
    ASSERT_TRUE(w->WaitForErr("Watching started.")) << w->Err();

    // Filled once an exporter is seen to listen; one that does not get that far is dropped at the
    // end of its round.
    std::optional<BackgroundProgram> exporter;
    int port = 0;
    // Another process may take the port between the look and the exporter's start: another one.
    for (int attempt = 0; attempt < 5 && !exporter; ++attempt) {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        // With the default collectors off, the answer is limited to little more than what comes
        // from the textfile directory.
        auto started = BackgroundProgram::Start(
            nodeExporter, {"--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + textfiles,
                           "--web.listen-address=127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(started) << started.error().Message;
        if (started->WaitForErr("Listening on", 30s)) {
            // Moved out of the loop's variable, so the process lives on after this round.
            exporter.emplace(std::move(*started));
        }
    }
    ASSERT_TRUE(exporter) << "the node exporter did not start";

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10s);
    client.set_read_timeout(30s);
    std::string body;
    // The newline at the end keeps the 2 from matching 20 or 21. With checks a second apart and a
    // look about every 50 ms, the time between the second and third check gives many chances to
    // see it.
    const std::string held = "trevlin_checks_total 2\n";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Until the file holds the figures of a second check (the watch fires at the third).
    while (body.find(held) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const auto answer = client.Get("/metrics");
        // A failed request leaves body as it was and the loop tries again.
        if (answer && answer->status == 200) {
            body = answer->body;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(body.find(held), std::string::npos) << body << exporter->Err();
    // The exporter sets this to 1 when it could not read or parse a file, so 0 says that it
    // accepted this one.
    EXPECT_NE(body.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntrevlin_up 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntrevlin_watched_pid " + pid + "\n"), std::string::npos) << body;
    // The exporter sorts labels by name, so kind comes before trigger here, the other way round
    // than in the file the watch writes.
    EXPECT_NE(body.find("\ntrevlin_check_value{kind=\"thread\",trigger=\"thread>0\"} "),
              std::string::npos)
        << body;
    // The label as the exporter read it back and writes it again, escaped.
    EXPECT_NE(body.find("\ntrevlin_firings_total{trigger=\"script=" + ok + " a\\\"b\\\\c\"} 0\n"),
              std::string::npos)
        << body;
    // Shows that the type given in the file came through the exporter too.
    EXPECT_NE(body.find("# TYPE trevlin_firings_total counter\n"), std::string::npos) << body;
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
}

// The launcher returns while the copy watches on, so this test follows the copy through its
// reports, its log and the metrics file.
TEST_F(WatchMetrics, ADaemonCopyWritesTheFileAndSaysItsHeartbeat) {
    TempDir launch;
    RunOptions options;
    // The launcher starts in a directory other than the work directory. Were the relative metrics
    // path taken from the work directory, the file would land in dir and the checks below would
    // miss it.
    options.WorkDir = launch.Path();
    const RunResult launcher = RunTrevlin(
        watchArgs({"thread>0"}, "trevlin.prom", {"-o", "3", "--daemon", "--heartbeat", "1"}),
        options);
    ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
    EXPECT_FALSE(fs::exists(launch.File("trevlin.prom"))) << "written by the launcher";
    ASSERT_TRUE(WaitForReports(dir.Path(), runtime->Pid(), 3));
    // Written once more when the copy ends.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // The copy is not started by this process directly and cannot be waited for like the other
    // watches; the figure 0 for trevlin_up is the sign of its end.
    while (ReadFile(launch.File("trevlin.prom")).find("\ntrevlin_up 0\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::string log;
    // The copy's log is found by its extension, so the test does not depend on the rest of its
    // name.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        if (entry.path().extension() == ".log") {
            log = StripColours(ReadFile(entry.path().string()));
        }
    }
    // A relative file is handed on as the absolute path it names here.
    EXPECT_NE(log.find(" --heartbeat 1 --metrics " + launch.File("trevlin.prom") + " --workdir "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] Still watching process " + pid + ": "), std::string::npos) << log;
    const std::string text = ReadFile(launch.File("trevlin.prom"));
    EXPECT_NE(text.find("\ntrevlin_up 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ntrevlin_firings_total{trigger=\"thread>0\"} 3\n"), std::string::npos)
        << text;
}

// Both ways of starting must fail in the process that was called: with --daemon too, the error
// reaches the launcher's own output and no copy is announced.
TEST_F(WatchMetrics, AFileThatCannotBeWrittenStopsTheWatchBeforeItStarts) {
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        // The directory none is not created, so there is nowhere to put the file.
        auto args = watchArgs({"thread>0"}, dir.File("none/trevlin.prom"));
        if (daemon) {
            args.emplace_back("--daemon");
        }
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find("] Can't start the watch: the metrics file \"" +
                           dir.File("none/trevlin.prom") +
                           "\" cannot be written: opening its directory \"" + dir.File("none") +
                           "\" failed: No such file or directory"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Watching started."), std::string::npos) << err;
        EXPECT_EQ(err.find("Daemon started"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace trevlin::test
