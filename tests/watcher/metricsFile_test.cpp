// The families of the metrics file and its replacement in one step, through the real file system.
#include "watcher/metricsFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/files.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using triggers::Reading;
using triggers::Trigger;

/// A trigger that reports a fixed reading.
class ReadingTrigger final : public Trigger {
public:
    // Both values are fixed at construction, so a test decides what the metrics see without any
    // real measurement.
    ReadingTrigger(std::string expression, std::optional<Reading> fixed)
        : arg(std::move(expression)), reading(std::move(fixed)) {}
    // The metrics take their figures from LastReading and their counts from the tally, so a
    // trigger that never fires is enough here.
    bool IsTriggered() override { return false; }
    std::string ToArg() const override { return arg; }
    std::string ToString() const override { return "When " + arg; }
    // An empty optional stands for a trigger that has no reading to report, as the thread trigger
    // in the families test.
    std::optional<Reading> LastReading() const override { return reading; }

private:
    std::string arg;
    std::optional<Reading> reading;
};

// Builds owned triggers in the order of the list. The order matters because FiringsOf in the tally
// is matched to the triggers by position.
std::vector<std::unique_ptr<triggers::Trigger>> triggersOf(
    std::vector<std::pair<std::string, std::optional<Reading>>> readings) {
    std::vector<std::unique_ptr<triggers::Trigger>> triggers;
    for (auto& [arg, reading] : readings) {
        triggers.push_back(std::make_unique<ReadingTrigger>(arg, reading));
    }
    return triggers;
}

// Only a number at the very start counts, and what follows it is dropped: "12.5 MiB" gives 12.5,
// while "exit 3" gives nothing because a word comes first. A figure of 0 is a real figure and
// differs from having none. "inf" and "nan" are refused although common number parsers accept
// them, and a sign without digits is no number.
TEST(MetricsFile, TheFigureIsTheNumberTheValueStartsWith) {
    const struct {
        std::string value;
        std::optional<double> figure;
    } cases[] = {
        {"93.4%", 93.4},
        {"212", 212},
        {"12.5 MiB", 12.5},
        {"0.0%", 0},
        {"-3", -3},
        {"fired", std::nullopt},
        {"waiting", std::nullopt},
        {"exit 3", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The limit and the note of the reading stay empty, as the figure comes from the value
        // alone.
        EXPECT_EQ(FigureOf(Reading{c.value, "", ""}), c.figure);
    }
}

// Compares the whole exposition text, so the order of the families, their help texts and the
// escaping of labels are all fixed by this test. A change to any of them has to be made here too.
TEST(MetricsFile, FamiliesCarryEachTriggersFigureAndTheWatchsCounts) {
    // Each trigger covers one way to a check value. Only "93.4%" starts with a number; "fired" and
    // "exit 0" start with words, and the last trigger has no reading. So trevlin_check_value has
    // one sample, while trevlin_firings_total has one for each of the four. The script's
    // expression holds quotes and a backslash, which must come out escaped inside the label.
    const auto triggers = triggersOf({{"cpu>80", Reading{"93.4%", "> 80%", ""}},
                                      {"time=60", Reading{"fired", "", "every 1m0s"}},
                                      {R"(script=check "a\b")", Reading{"exit 0", "", ""}},
                                      {"thread>5", std::nullopt}});
    // FiringsOf runs parallel to the triggers: 2 belongs to cpu>80, 1 to time=60 and 0 to the
    // other two. Their sum is the 3 in Firings.
    WatchTally tally{.Pid = 4242,
                     .Checks = 9,
                     .Firings = 3,
                     .FiringsOf = {2, 1, 0, 0},
                     .ActionsFailed = 1,
                     .LastFiring = std::chrono::system_clock::time_point(1766000000s),
                     .Restarts = 2};
    std::size_t queued = 5;
    // The queue length is asked for through a callback that refers to the local variable, so that
    // variable must outlive the scope.
    const MetricsScope scope{.Follow = true, .UploadsQueued = [&queued] { return queued; }};
    // The last argument says whether the watch still runs and becomes trevlin_up. The kind label
    // is the part of the expression before its operator, here "cpu" from "cpu>80".
    EXPECT_EQ(util::FormatExposition(WatchFamilies(tally, triggers, scope, true)),
              "# HELP trevlin_up 1 while the watch runs, 0 once it has ended.\n"
              "# TYPE trevlin_up gauge\n"
              "trevlin_up 1\n"
              "# HELP trevlin_watched_pid The process id of the watched runtime; 0 while a "
              "followed runtime is waited for.\n"
              "# TYPE trevlin_watched_pid gauge\n"
              "trevlin_watched_pid 4242\n"
              "# HELP trevlin_check_value Each trigger's figure at its last check, in the unit of "
              "its limit (percent, count, MiB); kinds without a figure (time, cron, script) have "
              "none.\n"
              "# TYPE trevlin_check_value gauge\n"
              "trevlin_check_value{trigger=\"cpu>80\",kind=\"cpu\"} 93.4\n"
              "# HELP trevlin_firings_total The actions each trigger ran.\n"
              "# TYPE trevlin_firings_total counter\n"
              "trevlin_firings_total{trigger=\"cpu>80\"} 2\n"
              "trevlin_firings_total{trigger=\"time=60\"} 1\n"
              "trevlin_firings_total{trigger=\"script=check \\\"a\\\\b\\\"\"} 0\n"
              "trevlin_firings_total{trigger=\"thread>5\"} 0\n"
              "# HELP trevlin_checks_total The checks at which the triggers were asked.\n"
              "# TYPE trevlin_checks_total counter\n"
              "trevlin_checks_total 9\n"
              "# HELP trevlin_actions_failed_total The actions that did not end with exit status "
              "0 (could not start, failed, timed out or were stopped).\n"
              "# TYPE trevlin_actions_failed_total counter\n"
              "trevlin_actions_failed_total 1\n"
              "# HELP trevlin_last_firing_timestamp_seconds When the last action ran, in seconds "
              "since the epoch; 0 before the first.\n"
              "# TYPE trevlin_last_firing_timestamp_seconds gauge\n"
              "trevlin_last_firing_timestamp_seconds 1766000000\n"
              "# HELP trevlin_runtime_restarts_total The processes of the followed runtime "
              "watched after the first.\n"
              "# TYPE trevlin_runtime_restarts_total counter\n"
              "trevlin_runtime_restarts_total 2\n"
              "# HELP trevlin_uploads_queued The files waiting in the upload queue.\n"
              "# TYPE trevlin_uploads_queued gauge\n"
              "trevlin_uploads_queued 5\n");

    // While a followed runtime is waited for, the last figures are of a process that is gone;
    // without --follow and --upload their families are left out.
    tally.Pid = 0;
    // Without a last firing the timestamp family stays and reads 0, as its help text promises.
    tally.LastFiring.reset();
    // The default scope neither follows a runtime nor has an upload queue, and false marks the
    // watch as ended.
    const std::string waiting =
        util::FormatExposition(WatchFamilies(tally, triggers, MetricsScope{}, false));
    // The line breaks on both sides make this match a whole sample line; the help line also
    // contains the family's name and would satisfy a looser search.
    EXPECT_NE(waiting.find("\ntrevlin_up 0\n"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("\ntrevlin_watched_pid 0\n"), std::string::npos) << waiting;
    // The opening brace limits the search to samples, so a help or type line for the family would
    // not fail the test.
    EXPECT_EQ(waiting.find("trevlin_check_value{"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("\ntrevlin_last_firing_timestamp_seconds 0\n"), std::string::npos);
    // The bare word also rules out the help and type lines: the family must be missing altogether,
    // not just be without a sample.
    EXPECT_EQ(waiting.find("restarts"), std::string::npos) << waiting;
    EXPECT_EQ(waiting.find("uploads"), std::string::npos) << waiting;
}

class MetricsFileOnDisk : public ::testing::Test {
protected:
    // The tests go through the real file system because modes, links and renames are what they
    // check. Each test gets a new fixture and so its own directory.
    platform::LinuxFiles files;
    TempDir dir;
};

TEST_F(MetricsFileOnDisk, EachWriteReplacesTheFileReadableByAllAndLeavesNoTemporaryFile) {
    auto metrics = MetricsFile::Open(files, dir.File("trevlin.prom"), {});
    ASSERT_TRUE(metrics) << metrics.error().Message;
    // A daemon's mask would leave the collector, another user, unable to read the file.
    const mode_t mask = ::umask(077);
    const auto triggers = triggersOf({{"thread>5", Reading{"7", "> 5", ""}}});
    // FiringsOf needs one entry for the single trigger, even though it has not fired.
    WatchTally tally{.Pid = 7, .FiringsOf = {0}};
    (*metrics)->Checked(tally, triggers);
    // The mode is read while the strict mask is still in force and before the second write, so
    // creation and replacement are checked separately. No ASSERT stands between the two umask
    // calls, since leaving early would keep the mask for later tests.
    const auto first = fs::status(dir.File("trevlin.prom"));
    tally.Checks = 1;
    (*metrics)->Checked(tally, triggers);
    (*metrics)->Ended(tally, triggers);
    ::umask(mask);
    // With the mask 077 a plain creation with 0644 would end up as 0600, so the mode has to be set
    // regardless of the mask.
    EXPECT_EQ(first.permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(dir.File("trevlin.prom")).permissions(), fs::perms(0644));
    // The text is that of the last write: Ended turns trevlin_up to 0 but keeps the counts. The
    // check value stays as well, because Pid is still 7 and not 0.
    const std::string text = ReadFile(dir.File("trevlin.prom"));
    EXPECT_NE(text.find("\ntrevlin_up 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ntrevlin_checks_total 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("trevlin_check_value{trigger=\"thread>5\",kind=\"thread\"} 7\n"),
              std::string::npos)
        << text;
    std::vector<std::string> names;
    // The listing must hold the one name alone, which shows that three writes left nothing beside
    // the file.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"trevlin.prom"});
}

TEST_F(MetricsFileOnDisk, PlantedNamesNeverRedirectTheWrite) {
    // Links planted under the file's name and the temporary file's: neither target is written.
    const std::string victim = dir.WriteFile("victim", "untouched");
    // Writing through this link would change the victim. A rename replaces the link itself, which
    // is why a regular file is expected under the name afterwards.
    fs::create_symlink(victim, dir.File("trevlin.prom"));
    fs::create_symlink(victim, dir.File(".trevlin.prom.tmp"));
    auto metrics = MetricsFile::Open(files, dir.File("trevlin.prom"), {});
    ASSERT_TRUE(metrics) << metrics.error().Message;
    // The occupied temporary name must not make the write fail either.
    ASSERT_TRUE((*metrics)->Replace("trevlin_up 1\n"));
    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir.File("trevlin.prom")));
    EXPECT_EQ(ReadFile(dir.File("trevlin.prom")), "trevlin_up 1\n");
    // The planted link is still there: the write neither went through it nor removed it.
    EXPECT_TRUE(fs::is_symlink(dir.File(".trevlin.prom.tmp")));
}

TEST_F(MetricsFileOnDisk, AFailedWriteKeepsThePreviousFileAndIsSaidOnce) {
    auto metrics = MetricsFile::Open(files, dir.File("trevlin.prom"), {});
    ASSERT_TRUE(metrics) << metrics.error().Message;
    ASSERT_TRUE((*metrics)->Replace("trevlin_up 1\n"));
    // Something that a rename cannot replace now sits under the name.
    fs::remove(dir.File("trevlin.prom"));
    fs::create_directory(dir.File("trevlin.prom"));
    // A file cannot be renamed over a directory, and the entry inside also keeps a plain remove
    // from clearing the way.
    dir.WriteFile("trevlin.prom/keep", "");
    test::LogCapture log;
    // No triggers are needed, since the failure lies in the rename and not in the content.
    const auto triggers = triggersOf({});
    (*metrics)->Checked(WatchTally{}, triggers);
    (*metrics)->Checked(WatchTally{}, triggers);
    // Two writes fail but one warning is logged, so a lasting fault does not fill the log at every
    // check. The ASSERT also guards the index below.
    ASSERT_EQ(log.Entries().size(), 1U);
    // Only the start is compared, because the system's own error text follows.
    EXPECT_TRUE(log.Entries()[0].starts_with("WARN Can't write the metrics file: renaming " +
                                             dir.Path() + "/.trevlin.prom.tmp failed: "))
        << log.Entries()[0];
    // The temporary file was written before the rename failed, so it has to be removed again.
    EXPECT_FALSE(fs::exists(dir.File(".trevlin.prom.tmp")));
}

TEST_F(MetricsFileOnDisk, APathThatCannotTakeTheFileIsRefusedAtOpening) {
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("none/trevlin.prom"), "the metrics file \"" + dir.File("none/trevlin.prom") +
                                            "\" cannot be written: opening its directory \"" +
                                            dir.File("none") +
                                            "\" failed: No such file or directory"},
        {dir.Path() + "/", "the metrics file \"" + dir.Path() + "/\" names no file"},
        {dir.File(".."), "the metrics file \"" + dir.File("..") + "\" names no file"},
    };
    // Opening reports an unusable path at once instead of at the first check. A missing directory
    // is not created, and a path ending in a slash or in ".." has no file name to write to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto metrics = MetricsFile::Open(files, c.path, {});
        ASSERT_FALSE(metrics);
        EXPECT_TRUE(metrics.error().Message.starts_with(c.reason)) << metrics.error().Message;
    }
}

}  // namespace
}  // namespace trevlin::watcher
