// The action against real child processes, and its report files on the real file system.
#include "watcher/action.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/fakeFiles.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::watcher {
namespace {

using test::LogCapture;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Runs Action on real shell commands in a temporary directory and compares the streamed output,
// the report's exact bytes, the way the run ended and the log. The fixture supplies the runner,
// the files and a log capture, and makeAction builds an action that the tests then extend with a
// process, a stop source or a time limit. A report is checked as process block, then output, then
// any closing line. Failures are provoked with a file size limit and a fake close, and series of
// runs take their times from a fake clock.
processlocator::VarnProcess sampleProcess() {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.VarnHome = "/opt/varn";
    p.VarnVersion = "7.2.1";
    p.JavaExec = "/usr/lib/jvm/17/bin/java";
    p.JavaHome = "/usr/lib/jvm/17";
    p.JavaSdkHome = "";
    p.JavaVersion = "17.0.9";
    p.AppsCount = 3;
    p.Owner = "varn";
    p.CurrentUser = "ops";
    p.TotalMem = 16384;
    p.CPUsCount = 8;
    p.MemoryReserved = 524288000;
    p.MemoryVirtual = 4294967296;
    return p;
}

// Written out in full so that a wrong dash count or a missing line shows as a byte difference.
constexpr std::string_view sampleBlock =
    "+ VARN PROCESS -=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"
    "=-=-=-=-=-\n"
    "process_id=4242\n"
    "varn_home=/opt/varn\n"
    "varn_version=7.2.1\n"
    "java_exec=/usr/lib/jvm/17/bin/java\n"
    "java_home=/usr/lib/jvm/17\n"
    "java_sdkhome=\n"
    "java_version=17.0.9\n"
    "num_apps=3\n"
    "user_owner=varn\n"
    "current_user=ops\n"
    "total_mem=16384\n"
    "total_cpu=8\n"
    "mem_reserved=524288000\n"
    "mem_virtual=4294967296\n"
    "+-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"
    "=-=-"
    "=-=-=-+\n"
    "\n";

class ActionTest : public ::testing::Test {
protected:
    platform::LinuxCommandRunner runner;
    platform::LinuxFiles files;
    TempDir dir;
    LogCapture log;

    // Sets just the script and the work directory. Without further settings the action has no
    // process block to write, no stop source and no time limit of the test's choosing.
    Action makeAction(std::string script) {
        Action action(runner, files);
        action.Script = std::move(script);
        action.WorkDir = dir.Path();
        return action;
    }
};

// Collects what the action streams.
class TextSink final : public platform::OutputSink {
public:
    void Write(std::string_view bytes) override { Text.append(bytes); }
    std::string Text;
};

TEST_F(ActionTest, RunSplitsAtWhitespaceAndStreamsOutputAlsoOnFailure) {
    // Writes to standard output and standard error in turn; the expected "abc" shows that both
    // reach one sink in the order they were written.
    WriteFile(dir.File("interleave.sh"), "printf a; printf b >&2; printf c\n");
    WriteFile(dir.File("fail.sh"), "echo partial; exit 2\n");
    struct Case {
        std::string script;
        bool ok;
        std::string output;
    };
    // A run of blanks and tabs separates words once, so the first row passes printf the format,
    // "a" and "b". In the second, printf repeats its format for the empty last argument, which
    // makes that argument visible as "[]".
    const Case cases[] = {
        {"printf %s-%s  a \t b", true, "a-b"},
        // Trailing whitespace gives one empty last argument.
        {"printf [%s] x ", true, "[x][]"},
        {"sh " + dir.File("interleave.sh"), true, "abc"},
        {"sh " + dir.File("fail.sh"), false, "partial\n"},
        // Leading whitespace makes the program name empty: nothing starts, nothing is captured.
        {" printf x", false, ""},
        {"trevlin-no-such-program --flag", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Action action = makeAction(c.script);
        TextSink sink;
        const ActionRun run = action.Run(sink);
        EXPECT_EQ(run.Ran.has_value(), c.ok) << (run.Ran ? "" : run.Ran.error().Message);
        // Tells a program that failed from one that did not start. The expectation is derived from
        // the row: fail.sh is not ok but printed "partial", so it Ended, while a failing row
        // without output counts as NotStarted. A row whose program starts, prints nothing and
        // fails would need an expectation of its own.
        EXPECT_EQ(run.Ending, c.ok || !c.output.empty() ? platform::RunEnding::Ended
                                                        : platform::RunEnding::NotStarted);
        EXPECT_EQ(sink.Text, c.output);
    }
}

TEST_F(ActionTest, ReportHoldsProcessBlockThenOutputWithOwnerOnlyMode) {
    const processlocator::VarnProcess process = sampleProcess();
    // The shell's printf turns \001 and \377 into the raw bytes 1 and 255. The second is not valid
    // UTF-8, so the comparison below shows that output enters the report unchanged, neither
    // escaped nor re-encoded.
    WriteFile(dir.File("dump.sh"), "printf 'thread dump\\n\\001\\377 binary tail'\n");
    Action action = makeAction("sh " + dir.File("dump.sh"));
    // The action holds a pointer to the process, so the process must live until RunIntoReport has
    // returned.
    action.VarnProcess = &process;

    const ActionReport report = action.RunIntoReport("report.txt");

    EXPECT_TRUE(report.Run.Ran);
    EXPECT_EQ(report.Path, dir.Path() + "/report.txt");
    EXPECT_EQ(ReadFile(report.Path),
              std::string(sampleBlock) + "thread dump\n\x01\xff binary tail");
    struct stat st {};
    ASSERT_EQ(::stat(report.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ActionTest, ReportWithoutProcessHoldsOnlyOutput) {
    Action action = makeAction("printf only");
    EXPECT_EQ(ReadFile(action.RunIntoReport("r.txt").Path), "only");
}

TEST_F(ActionTest, ReportNeverGoesIntoAFileThatExists) {
    const std::string path = dir.File("again.txt");
    WriteFile(path, std::string(4096, 'x'));
    Action action = makeAction("printf short");
    // The number goes before the extension. The old file is longer than the new output, so the
    // check of its 4096 bytes would catch an overwrite as well as a truncation.
    EXPECT_EQ(action.RunIntoReport("again.txt").Path, dir.File("again-1.txt"));
    EXPECT_EQ(ReadFile(dir.File("again-1.txt")), "short");
    EXPECT_EQ(ReadFile(path), std::string(4096, 'x'));
}

/// Lets this process write files of at most one byte (writes beyond fail with EFBIG instead of
/// raising SIGXFSZ) until the guard goes.
class OneByteFiles {
public:
    OneByteFiles() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Ignored before the limit drops, and restored by the destructor after the limit is raised
        // again, so that no write in between can end the process with the signal.
        previous = ::signal(SIGXFSZ, SIG_IGN);
        // Lowers just the soft limit. The hard limit stays as it was, because an unprivileged
        // process could not raise it again and the destructor's restore would fail.
        const rlimit small{1, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~OneByteFiles() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
    }
    // A copy would restore the limit and the handler a second time, possibly while another guard
    // still needs them.
    OneByteFiles(const OneByteFiles&) = delete;
    OneByteFiles& operator=(const OneByteFiles&) = delete;

private:
    rlimit saved{};
    sighandler_t previous = SIG_DFL;
};

TEST_F(ActionTest, ReportOfAStoppedRunEndsWithALineSayingWhy) {
    using namespace std::chrono_literals;
    // Asks to stop, twice over so no grace period applies, once the action has printed.
    const std::string printed = dir.File("printed");
    struct Stops final : platform::StopRequests {
        explicit Stops(std::string gate) : file(std::move(gate)) {}
        // Asks for a stop as soon as the gate file exists. The script creates that file after its
        // printf, so the run cannot be stopped before it has printed the text the report is
        // expected to hold.
        int TakeStopRequests() override { return ::access(file.c_str(), F_OK) == 0 ? 2 : 0; }
        std::string file;
    } stops(printed);
    struct Case {
        const char* name;
        std::string script;
        bool stop;
        std::chrono::seconds limit;
        std::string tail;
    };
    // exec puts sleep in the shell's place, so the process to be stopped is the sleeper itself and
    // not a shell waiting for a child.
    WriteFile(dir.File("slow.sh"), "printf 'no newline'\ntouch '" + printed + "'\nexec sleep 60\n");
    // Output without a final line break gets one before the closing line, so "no newline" is
    // followed by a fresh line. The second row prints nothing, and its closing line follows the
    // process block directly, with no line break added. A limit of 0s stands for no time limit:
    // the first row must end as Stopped, not TimedOut.
    const Case cases[] = {
        {"stopped", "sh " + dir.File("slow.sh"), true, 0s,
         "no newline\n[trevlin] The action was stopped: the watch was asked to stop.\n"},
        {"time limit", "sleep 60", false, 1s,
         "[trevlin] The action was stopped: its time limit of 1 seconds was reached.\n"},
    };
    const processlocator::VarnProcess process = sampleProcess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Action action = makeAction(c.script);
        action.VarnProcess = &process;
        action.Stop = c.stop ? &stops : nullptr;
        action.TimeLimit = c.limit;
        const ActionReport report = action.RunIntoReport(std::string(c.name) + ".txt");
        EXPECT_EQ(report.Run.Ending,
                  c.stop ? platform::RunEnding::Stopped : platform::RunEnding::TimedOut);
        EXPECT_EQ(ReadFile(report.Path), std::string(sampleBlock) + c.tail);
    }
}

TEST_F(ActionTest, FailuresAreLoggedOnceAndPathStillReturned) {
    const processlocator::VarnProcess process = sampleProcess();
    const std::string missing = dir.File("missing");
    struct Case {
        std::string workDir;
        const processlocator::VarnProcess* process;
        std::string error;
    };
    // With files limited to one byte the block, or else the output, fails after its first byte.
    const std::string report = dir.File("r.txt");
    const Case cases[] = {
        {missing, &process,
         "ERRO Error opening file " + missing + "/r.txt, creating " + missing +
             "/r.txt failed: No such file or directory"},
        {dir.Path(), &process,
         "ERRO Error written varn process to file " + report + ", writing " + report +
             " failed: File too large"},
        {dir.Path(), nullptr,
         "ERRO Error written action output to file " + report + ", writing " + report +
             " failed: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A report left by the previous round would send the next one to r-1.txt and break the
        // path check. Removing a file that does not exist is no error, which covers the first
        // round and the one after the missing directory.
        std::filesystem::remove(report);
        // A fresh capture for each round, so that the entries compared below belong to this row
        // alone.
        LogCapture captured;
        // Output in many pieces: a failed write is still logged only once.
        Action action = makeAction("sh " + dir.WriteFile("many.sh", "head -c 1000000 /dev/zero\n"));
        action.WorkDir = c.workDir;
        action.VarnProcess = c.process;
        {
            // Starts after the script was written, as the script too would be cut to one byte, and
            // ends with the inner block, so the checks and the next round run with the old limit.
            const OneByteFiles limited;
            const ActionReport written = action.RunIntoReport("r.txt");
            EXPECT_EQ(written.Path, c.workDir + "/r.txt");
            EXPECT_TRUE(written.Run.Ran) << "the action runs also without its report";
        }
        // Comparing the whole list also catches repeats: 1000000 bytes arrive after the first
        // failed write, and still there must be a single entry.
        EXPECT_EQ(captured.Entries(), std::vector<std::string>{c.error});
    }
}

// A file system may report a deferred write only when the file is closed: the report is then as
// incomplete as after a failed write, said the same way and only once.
TEST_F(ActionTest, AFailedCloseOfTheReportIsReportedAsAFailedWrite) {
    const std::string report = dir.File("r.txt");
    const struct {
        const char* name;
        // The error the fake reports when the report is closed; no value lets the close succeed.
        std::optional<int> closeErrno;
        bool oneByteFiles;
        std::vector<std::string> logged;
        bool written;
    } cases[] = {
        {"closes", std::nullopt, false, {}, true},
        {"close fails",
         EIO,
         false,
         {"ERRO Error written action output to file " + report + ", closing " + report +
          " failed: Input/output error"},
         false},
        {"write and close fail",
         EIO,
         true,
         {"ERRO Error written action output to file " + report + ", writing " + report +
          " failed: File too large"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(report);
        fakes::FakeFiles closing;
        closing.CloseErrno = c.closeErrno;
        Action action(runner, closing);
        action.Script = "echo output";
        action.WorkDir = dir.Path();
        LogCapture captured;
        ActionReport written;
        {
            // Optional, so that the limit applies just to the row that asks for it; the block ends
            // it before the report is read back.
            std::optional<OneByteFiles> limited;
            if (c.oneByteFiles) {
                limited.emplace();
            }
            written = action.RunIntoReport("r.txt");
        }
        EXPECT_EQ(written.Path, report);
        // Written is false after a failed close even though the file holds the full output, as the
        // last check of the loop shows. When the write has failed too, the log names the write
        // error and not the close error.
        EXPECT_EQ(written.Written, c.written);
        EXPECT_EQ(captured.Entries(), c.logged);
        if (!c.oneByteFiles) {
            EXPECT_EQ(ReadFile(report), "output\n");
        }
    }
}

}  // namespace
}  // namespace trevlin::watcher

namespace trevlin::watcher {
namespace {

// A series of runs into one report: each headed by its number and time and told its number, the
// failures named once in the result, and a gap or a stop that ends the series early.
TEST_F(ActionTest, ASeriesOfRunsGoesIntoOneReportEachHeaded) {
    using namespace std::chrono_literals;
    fakes::FakeClock clock;
    clock.Set(std::chrono::sys_days{std::chrono::January / 31 / 2024} + 23h + 59min + 50s);
    // Run 2 fails; every run prints its number without a final line break.
    WriteFile(dir.File("run.sh"), "printf \"run $TREVLIN_RUN\"\n[ \"$TREVLIN_RUN\" != 2 ]\n");
    struct Case {
        std::string name;
        std::int64_t runs;
        int gapsAllowed;  // the Gap answers true this many times, then false
        std::string body;
        // The message of the whole series, without a value when the runs succeeded and none was
        // left out.
        std::optional<std::string> failure;
        std::int64_t done;
    };
    // The headers are 2 seconds apart because the Gap moves the clock: 23:59:50, :52, :54. In the
    // second row one gap is granted, so the gap after run 2 answers false, runs 3 and 4 do not
    // start and two runs are done. The failure of run 2 does not end the series by itself.
    const std::vector<Case> cases = {
        {"three runs", 3, 9,
         "[trevlin] Run 1 of 3 at 2024-01-31 23:59:50 UTC\nrun 1\n"
         "[trevlin] Run 2 of 3 at 2024-01-31 23:59:52 UTC\nrun 2\n"
         "[trevlin] Run 3 of 3 at 2024-01-31 23:59:54 UTC\nrun 3",
         "run 2 of 3: exit status 1", 3},
        {"a stop during the second gap", 4, 1,
         "[trevlin] Run 1 of 4 at 2024-01-31 23:59:50 UTC\nrun 1\n"
         "[trevlin] Run 2 of 4 at 2024-01-31 23:59:52 UTC\nrun 2",
         "run 2 of 4: exit status 1; runs 3 to 4 of 4 not started", 2},
        {"one run has no header", 1, 0, "run 1", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gaps of the previous row have moved the clock, so each row sets it back to the time
        // its first header names.
        clock.Set(std::chrono::sys_days{std::chrono::January / 31 / 2024} + 23h + 59min + 50s);
        Action action = makeAction("sh " + dir.File("run.sh"));
        int gaps = 0;
        RunSeries series;
        series.Runs = c.runs;
        series.Clock = &clock;
        series.Gap = [&] {
            clock.Advance(2s);
            // The count rises after the comparison. With gapsAllowed 1 the first call compares 0 <
            // 1 and goes on, and the second compares 1 < 1 and ends the series.
            return gaps++ < c.gapsAllowed;
        };
        std::optional<std::string> closedWith;
        const ActionReport report = action.RunIntoReport(
            c.name + ".txt", {}, "trigger",
            [&](const ActionRun& run) {
                // The closing callback receives the result of the series, not of its last run:
                // after three runs it sees the failure of run 2, although run 3 succeeded.
                closedWith = run.Ran ? std::nullopt : std::optional(run.Ran.error().Message);
                return std::string("[trevlin] closing\n");
            },
            series);
        // The runs print no final line break, so the report adds one before the callback's text.
        EXPECT_EQ(ReadFile(report.Path), c.body + "\n[trevlin] closing\n");
        EXPECT_EQ(report.RunsDone, c.done);
        EXPECT_EQ(closedWith, c.failure);
    }
}

TEST_F(ActionTest, AStoppedRunEndsTheSeriesAndEachRunHasItsOwnTimeLimit) {
    using namespace std::chrono_literals;
    fakes::FakeClock clock;
    const std::string printed = dir.File("printed");
    struct Stops final : platform::StopRequests {
        explicit Stops(std::string gate) : file(std::move(gate)) {}
        int TakeStopRequests() override { return ::access(file.c_str(), F_OK) == 0 ? 2 : 0; }
        std::string file;
    } stops(printed);
    WriteFile(dir.File("slow.sh"), "echo started\ntouch '" + printed + "'\nexec sleep 60\n");
    RunSeries series;
    series.Runs = 3;
    series.Clock = &clock;
    int gaps = 0;
    // Counts how often it is asked and lets the series go on each time. A count of 0 after the
    // stopped run therefore shows that the stop itself ended the series, before any gap.
    series.Gap = [&] { return ++gaps > 0; };

    Action stopped = makeAction("sh " + dir.File("slow.sh"));
    stopped.Stop = &stops;
    const ActionReport first = stopped.RunIntoReport("stopped.txt", {}, {}, {}, series);
    EXPECT_EQ(first.RunsDone, 1);
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(first.Run.Ending, platform::RunEnding::Stopped);
    EXPECT_TRUE(
        ReadFile(first.Path)
            .ends_with(
                "started\n[trevlin] The action was stopped: the watch was asked to stop.\n"));

    // A run past its limit is ended, and the next run gets the whole limit again.
    WriteFile(dir.File("late.sh"), "[ \"$TREVLIN_RUN\" = 1 ] && exec sleep 60\necho second\n");
    series.Runs = 2;
    Action limited = makeAction("sh " + dir.File("late.sh"));
    limited.TimeLimit = 1s;
    const ActionReport second = limited.RunIntoReport("limited.txt", {}, {}, {}, series);
    EXPECT_EQ(second.RunsDone, 2);
    const std::string text = ReadFile(second.Path);
    // The header of run 2 must follow the time limit line directly, which shows that a run past
    // its limit, unlike a stopped one, does not end the series.
    EXPECT_NE(text.find("its time limit of 1 seconds was reached.\n[trevlin] Run 2 of 2 at "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" UTC\nsecond\n")) << text;
    ASSERT_FALSE(second.Run.Ran);
    // The result still names run 1 although run 2 succeeded. The ASSERT above is needed because
    // error() may be read only when there is no value.
    EXPECT_TRUE(second.Run.Ran.error().Message.starts_with("run 1 of 2: "))
        << second.Run.Ran.error().Message;
}

}  // namespace
}  // namespace trevlin::watcher
