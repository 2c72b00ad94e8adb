// `trevlin watch --upload`: reports and their companions copied to an S3 store on loopback (npm's
// s3rver behind a gate of the tests that checks every request's signature and the body's hash),
// the store's refusal in the log, a store that comes up late, a queue that a stopped watch leaves
// and the next watch delivers, a multipart upload of a large companion in bounded memory, HTTPS
// with certificate verification, and the watches that do not start.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/s3Gate.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary so that bytes compare exactly. A file that can't be opened gives an empty
// string, the same as an empty file, so a caller that must tell the two apart checks for existence
// itself.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the name still ends
// in a zero when a long one is cut. keyOf puts this name into every expected key.
std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

/// The environment of a watch that uploads with secret: the store's settings of this machine's
/// user left out.
RunOptions uploadEnvironment(const std::string& secret = GateSecretKey) {
    RunOptions options;
    options.Env = {{"AWS_ACCESS_KEY_ID", GateAccessKey}, {"AWS_SECRET_ACCESS_KEY", secret}};
    // A session token, profile or region left over from the user's shell could change which keys
    // are used or what is signed, and the result would then depend on the machine.
    options.Unset = {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                     "AWS_CA_BUNDLE", "AWS_REGION"};
    return options;
}

/// Polls until check holds or a generous deadline passes; returns whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::seconds deadline = 120s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!check()) {
        // The check runs before the clock is looked at, so it is tried at least once, and once
        // more after the sleep that crosses the deadline. A slow check is not interrupted, so the
        // whole wait can last longer than the deadline.
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A directory that doesn't exist gives an empty list, just like an empty one, so a comparison with
// an empty queue holds in both cases. The names are sorted because directory iteration has no
// defined order.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own store, work directory and action script, plus helpers that follow a
// report from the work directory to its key in the store. A test that wants uploads to arrive puts
// an S3Gate in front of the store and passes the gate's URL to watchArgs; the others pass an
// endpoint that doesn't answer.
class Upload : public SharedRuntimeTest {
protected:
    void SetUp() override {
        SharedRuntimeTest::SetUp();
        auto started = S3Store::Start();
        // Skipping here also keeps the test body from running, so the tests can dereference store
        // without checking it.
        if (!started) {
            GTEST_SKIP() << started.error().Message;
        }
        store = std::move(*started);
        work = dir.Path() + "/work";
        fs::create_directories(work);
        // The action writes two companions beside its report: bytes, and how many of the store's
        // variables it was given.
        action = WriteScript(dir, "act.sh",
                             "echo report line\n"
                             "head -c 3000 /dev/urandom > \"${TREVLIN_REPORT%.txt}.bin\"\n"
                             "env | grep -c '^AWS_' > \"${TREVLIN_REPORT%.txt}.env\"\n"
                             "exit 0\n");
    }

    /// The arguments of a watch that fires once at once and uploads to endpoint.
    std::vector<std::string> watchArgs(const std::string& endpoint,
                                       const std::string& occurrences = "1") const {
        // The bucket is "reports" and the key prefix "fleet/eu"; keyOf and the log line in
        // expectDelivered repeat both and must change with them. With one occurrence the watch
        // ends by itself after its firing. Tests append further flags at the end of this list.
        return {"watch",
                "-p",
                pid,
                "-t",
                "time=1",
                "-c",
                "1",
                "-o",
                occurrences,
                "-w",
                work,
                "-a",
                action,
                "--upload",
                "s3://reports/fleet/eu",
                "--upload-endpoint",
                endpoint};
    }

    // Only the file's own name goes into the key, not its directory: /tmp/x/work/r.txt on host h
    // becomes fleet/eu/h/r.txt.
    std::string keyOf(const std::string& path) const {
        return "fleet/eu/" + hostName() + "/" + fs::path(path).filename().string();
    }

    /// The report of the watch and its companions, report first.
    std::vector<std::string> filesOf(const std::string& report) const {
        // Cuts the four characters of ".txt", as the script from SetUp does with
        // ${TREVLIN_REPORT%.txt}, so the names match only while that script is the action. The
        // order counts: a test reads the .env file as element 2.
        const std::string stem = report.substr(0, report.size() - 4);
        return {report, stem + ".bin", stem + ".env"};
    }

    /// Expects each file in the store under its key with its bytes and labels, and the log line
    /// that says so.
    void expectDelivered(const std::vector<std::string>& files, const std::string& log) const {
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            const std::string bytes = readFile(file);
            const auto object = store->Object(keyOf(file));
            // A missing object ends only this helper: the files after it go unchecked, and the
            // calling test carries on with the failure recorded.
            ASSERT_TRUE(object.has_value());
            EXPECT_EQ(*object, bytes);
            const auto head = store->Head(keyOf(file));
            ASSERT_TRUE(head.has_value());
            // A missing header becomes "(none)", so the comparison fails with a readable value
            // instead of dereferencing the end iterator.
            const auto header = [&](const char* name) {
                const auto found = head->find(name);
                return found == head->end() ? std::string("(none)") : found->second;
            };
            EXPECT_EQ(header("x-amz-meta-trevlin-pid"), pid);
            EXPECT_EQ(header("x-amz-meta-trevlin-trigger"), "time=1");
            EXPECT_EQ(header("x-amz-meta-trevlin-sha256"), Sha256Of(bytes));
            // Exactly one such line per file: a file delivered twice by the same watch would fail
            // here. The log must therefore be that of the watch that delivered the files, which
            // need not be the one that wrote them.
            EXPECT_EQ(CountOf(log, fmt::format("Uploaded {} to s3://reports/{} ({} bytes)", file,
                                               keyOf(file), bytes.size())),
                      1U)
                << log;
        }
    }

    TempDir dir;
    // Passed with -w. The reports, their companions and the queue directory .trevlin-uploads all
    // end up here, so a second watch of the same test finds what the first one left.
    std::string work;
    // Path of the script passed with -a. A test that wants another action replaces it before it
    // calls watchArgs.
    std::string action;
    // Gates are built on this store. They are locals of the test bodies and so are gone before the
    // fixture destroys it.
    std::unique_ptr<S3Store> store;
};

TEST_F(Upload, ReportAndCompanionsArriveWithTheirBytesAndLabels) {
    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start());
    const RunResult run = RunTrevlin(watchArgs(gate.URL()), uploadEnvironment());
    const std::string log = StripColours(run.Err);
    ASSERT_EQ(run.ExitStatus, 0) << log;
    // The run has ended by now, so the watch must have finished its uploads before it exited;
    // nothing is polled here.
    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 1U) << log;
    expectDelivered(filesOf(reports[0]), log);
    EXPECT_NE(log.find("The upload endpoint is http://: reports travel unencrypted"),
              std::string::npos);
    // The action was given none of the store's variables, and the secret shows nowhere.
    EXPECT_EQ(readFile(filesOf(reports[0])[2]), "0\n");
    EXPECT_EQ(log.find(GateSecretKey), std::string::npos);
    EXPECT_EQ(run.Out.find(GateSecretKey), std::string::npos);
    // Every request was signed right, and the queue is empty.
    const auto requests = gate.Requests();
    // One request for each of the report, the .bin and the .env, with no retry. The lookups of
    // expectDelivered ask the store directly and don't count here.
    EXPECT_EQ(requests.size(), 3U);
    for (const GateRequest& request : requests) {
        EXPECT_EQ(request.Refusal, "") << request.Method << " " << request.Target;
    }
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads"), std::vector<std::string>{});
    // This comes last because GTEST_SKIP leaves the test: where botocore can't be used, all the
    // checks above have still been made.
    const auto botocore = BotocoreDisagreements(requests, gate.URL());
    if (!botocore) {
        GTEST_SKIP() << botocore.error().Message;
    }
    EXPECT_EQ(*botocore, "");
}

TEST_F(Upload, AStalledStoreDelaysNeitherTheChecksNorAStop) {
    // A store that takes the connection and the request and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back for the
    // endpoint.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept. The kernel still completes connections up to the backlog, so the
    // upload connects and sends, then waits for an answer that doesn't come.
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<std::string> args =
        watchArgs(fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port)), "2");
    // One firing of two is used up, and an hour of cooldown holds back the second, so the watch is
    // still checking when the signal arrives.
    args.insert(args.end(), {"--cooldown", "3600", "-d"});
    auto watch = BackgroundProgram::StartTrevlin(args, uploadEnvironment());
    ASSERT_TRUE(watch.has_value()) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Action output saved to")) << watch->Err();
    // Counted after the action's output was saved, so the three further checks fall in the time
    // when the uploads are stalled: with 2 lines seen so far, the wait is for the fifth.
    const std::size_t checked = CountOf(watch->Err(), "Checking ");
    ASSERT_TRUE(watch->WaitForErr("Checking ", checked + 3)) << watch->Err();
    watch->Signal(SIGTERM);
    // The bound only catches a stop held up by the stalled upload (its stall limit is a minute).
    const RunResult run = watch->Wait(30s);
    ::close(listener);
    const std::string log = StripColours(run.Err);
    ASSERT_FALSE(run.TimedOut) << log;
    EXPECT_EQ(run.ExitStatus, 0) << log;
    EXPECT_NE(log.find("Stop watching PID " + pid), std::string::npos) << log;
    EXPECT_EQ(log.find("Uploaded "), std::string::npos);
    // The stop gives up on the uploads but not on the files: all three remain queued.
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads").size(), 3U);
}

TEST_F(Upload, KeepLeavesWhatIsStillQueued) {
    // Nothing listens on this port, so every upload fails and the queue only grows.
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    std::vector<std::string> args = watchArgs(fmt::format("http://127.0.0.1:{}", port), "3");
    args.insert(args.end(), {"--keep", "1"});
    auto watch = BackgroundProgram::StartTrevlin(args, uploadEnvironment());
    ASSERT_TRUE(watch.has_value()) << watch.error().Message;
    // Three firings with three files each make the 9 uploads. The message comes after the last
    // firing, so --keep 1 has had its chance to remove the two older reports.
    ASSERT_TRUE(watch->WaitForErr("Waiting up to 60 seconds for 9 upload(s)")) << watch->Err();
    // Cuts short the wait of up to 60 seconds for a store that will not come.
    watch->Signal(SIGTERM);
    const std::string log = StripColours(watch->Wait().Err);
    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 3U) << log;
    for (const std::string& report : reports) {
        for (const std::string& file : filesOf(report)) {
            EXPECT_TRUE(fs::exists(file)) << file;
        }
    }
    EXPECT_EQ(log.find("Removed "), std::string::npos) << log;
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads").size(), 9U);
}

TEST_F(Upload, ADaemonCopyUploadsWithTheSameSettings) {
    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start());
    std::vector<std::string> args = watchArgs(gate.URL());
    args.emplace_back("--daemon");
    // Returns when the launcher ends, while the copy goes on in the background. The copy's
    // progress can be seen only through its files and the store, hence the polling below.
    const RunResult launcher = RunTrevlin(args, uploadEnvironment());
    ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
    EXPECT_NE(StripColours(launcher.Err)
                  .find("--upload s3://reports/fleet/eu --upload-endpoint " + gate.URL()),
              std::string::npos)
        << launcher.Err;
    // The copy fires, uploads and ends by itself; its log is in the work directory.
    ASSERT_TRUE(eventually([&] {
        const auto reports = ReportsOf(work, runtime->Pid());
        // The copy may not have fired yet, so no report is a reason to poll again and not a
        // failure.
        if (reports.size() != 1) {
            return false;
        }
        for (const std::string& file : filesOf(reports[0])) {
            if (!store->Object(keyOf(file))) {
                return false;
            }
        }
        return true;
    })) << launcher.Err;
    // Its pid file goes when it has ended.
    EXPECT_TRUE(eventually([&] {
        // The copy is no child this test could wait for, so the missing pid file stands for its
        // end. The work directory must not be removed while the copy still uses it.
        const auto names = namesIn(work);
        return std::none_of(names.begin(), names.end(),
                            [](const std::string& name) { return name.ends_with(".pid"); });
    }));
    for (const GateRequest& request : gate.Requests()) {
        EXPECT_EQ(request.Refusal, "") << request.Target;
    }
}

TEST_F(Upload, AWrongSecretGivesTheStoresRefusalAndKeepsTheReport) {
    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start());
    auto watch =
        BackgroundProgram::StartTrevlin(watchArgs(gate.URL()), uploadEnvironment("not-the-secret"));
    ASSERT_TRUE(watch.has_value()) << watch.error().Message;
    // Each of the three files tried three times: the refusal is logged once per file, and so is
    // the retry.
    ASSERT_TRUE(eventually([&] { return gate.Requests().size() >= 9; })) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult run = watch->Wait();
    const std::string log = StripColours(run.Err);
    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 1U) << log;
    for (const std::string& file : filesOf(reports[0])) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::exists(file));
        // The refusal was repeated on every try, but a count of 1 shows that the later tries added
        // no further line to the log.
        EXPECT_EQ(CountOf(log, fmt::format("Upload of {} refused: 403 SignatureDoesNotMatch: The "
                                           "request signature we calculated does not match",
                                           file)),
                  1U)
            << log;
        EXPECT_EQ(CountOf(log, fmt::format("Upload of {} failed: ", file)), 1U);
        EXPECT_FALSE(store->Object(keyOf(file)).has_value());
    }
    EXPECT_EQ(CountOf(log, "retrying with a growing delay from 1 s up to 5 min"), 3U);
    // A refusal doesn't drop the files from the queue, so a later watch could still deliver them.
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads").size(), 3U);
    for (const GateRequest& request : gate.Requests()) {
        EXPECT_EQ(request.Refusal, "the signature does not match") << request.Target;
    }
    // botocore, signing with the right secret, disagrees with each of them.
    const auto botocore = BotocoreDisagreements(gate.Requests(), gate.URL());
    if (!botocore) {
        GTEST_SKIP() << botocore.error().Message;
    }
    // The gate and botocore must agree on every request: one "botocore signs" entry for each,
    // retries included.
    EXPECT_EQ(CountOf(*botocore, "botocore signs"), gate.Requests().size()) << *botocore;
}

TEST_F(Upload, AStoreThatComesUpAfterTheFiringReceivesIt) {
    // The port is chosen before anything listens on it, because the watch needs its endpoint at
    // the start and the gate must later open on that same port.
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    auto watch = BackgroundProgram::StartTrevlin(
        watchArgs("http://127.0.0.1:" + std::to_string(port)), uploadEnvironment());
    ASSERT_TRUE(watch.has_value()) << watch.error().Message;
    // The firing has happened and its uploads have failed once: now the store comes up.
    ASSERT_TRUE(watch->WaitForErr("retrying with a growing delay", 3)) << watch->Err();
    // Created only after three failures were logged, one per file, so a delivery proves that the
    // retries work and not merely the first try.
    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start(port));
    const RunResult run = watch->Wait(120s);
    const std::string log = StripColours(run.Err);
    ASSERT_EQ(run.ExitStatus, 0) << log;
    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 1U) << log;
    expectDelivered(filesOf(reports[0]), log);
}

TEST_F(Upload, AStoppedWatchLeavesItsQueueAndTheNextWatchDeliversIt) {
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    {
        auto first = BackgroundProgram::StartTrevlin(watchArgs(endpoint), uploadEnvironment());
        ASSERT_TRUE(first.has_value()) << first.error().Message;
        // The single firing is done, and the watch stays only for its queue. The signal ends that
        // wait, which leaves the three files to the next watch.
        ASSERT_TRUE(first->WaitForErr("Waiting up to 60 seconds for 3 upload(s)")) << first->Err();
        first->Signal(SIGTERM);
        const RunResult run = first->Wait();
        EXPECT_NE(StripColours(run.Err).find("3 upload(s) left queued for the next watch"),
                  std::string::npos)
            << run.Err;
    }
    const auto stopped = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads").size(), 3U);

    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start(port));
    // The same work directory and endpoint as before, since the queue lies in the work directory.
    // This watch also fires once itself, which makes the second report.
    const RunResult second = RunTrevlin(watchArgs(endpoint), uploadEnvironment());
    const std::string log = StripColours(second.Err);
    ASSERT_EQ(second.ExitStatus, 0) << log;
    EXPECT_NE(log.find("Resuming 3 upload(s) left queued in " + work + "/.trevlin-uploads"),
              std::string::npos)
        << log;
    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 2U);
    // Both reports are checked against the second watch's log, because the first watch delivered
    // nothing. The order of the two therefore doesn't matter.
    expectDelivered(filesOf(reports[0]), log);
    expectDelivered(filesOf(reports[1]), log);
    EXPECT_EQ(namesIn(work + "/.trevlin-uploads"), std::vector<std::string>{});
}

TEST_F(Upload, ALargeCompanionGoesAsAMultipartUploadInBoundedMemory) {
    // 150 MiB is 157286400 bytes. In parts of at most 64 MiB that makes three: 64, 64 and 22 MiB.
    constexpr std::uint64_t size = 150ULL * 1024 * 1024;
    // The doubled braces are fmt's escape, so the shell sees ${TREVLIN_REPORT%.txt}. This script
    // writes an .hprof file and neither .bin nor .env, so filesOf doesn't fit here.
    action = WriteScript(dir, "dump.sh",
                         fmt::format("echo dumped\nhead -c {} /dev/urandom > "
                                     "\"${{TREVLIN_REPORT%.txt}}.hprof\"\n",
                                     size));
    S3Gate gate(*store);
    ASSERT_TRUE(gate.Start());
    // Fires once, then the cooldown holds it: the watch stays until its memory is read.
    std::vector<std::string> args = watchArgs(gate.URL(), "2");
    args.insert(args.end(), {"--cooldown", "3600"});
    auto watch = BackgroundProgram::StartTrevlin(args, uploadEnvironment());
    ASSERT_TRUE(watch.has_value()) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr(fmt::format("({} bytes)", size), 300s)) << watch->Err();
    // Read while the watch still runs: its /proc entry is gone once it has ended and been waited
    // for.
    const std::string status = readFile(fmt::format("/proc/{}/status", watch->Pid()));
    watch->Signal(SIGTERM);
    const RunResult run = watch->Wait();
    const auto at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos) << status;
    // VmHWM is the peak resident size in KiB. Six characters skip "VmHWM:", and stol passes over
    // the blanks and stops before the unit.
    const long peakKiB = std::stol(status.substr(at + 6));
    // 64 MiB is the size of one full part, so a watch that held a whole part in memory, let alone
    // the file, would fail here.
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident memory " << peakKiB << " KiB";

    const auto reports = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(reports.size(), 1U) << run.Err;
    const std::string dump = reports[0].substr(0, reports[0].size() - 4) + ".hprof";
    const std::string digest = Sha256Of(readFile(dump));
    const auto stored = store->Digest(keyOf(dump));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, digest);
    EXPECT_EQ(stored->second, size);
    EXPECT_EQ(store->Head(keyOf(dump))->find("x-amz-meta-trevlin-sha256")->second, digest);
    // Initiated, three parts of at most 64 MiB, completed; every request signed right.
    std::vector<std::string> parts;
    std::size_t initiated = 0;
    std::size_t completed = 0;
    for (const GateRequest& request : gate.Requests()) {
        EXPECT_EQ(request.Refusal, "") << request.Method << " " << request.Target;
        // Keeps only requests for the dump that carry a query. The report's own upload has no
        // ".hprof?" in its target and is skipped.
        if (request.Target.find(".hprof?") == std::string::npos) {
            continue;
        }
        // Must be tested before the plain POST below, which would otherwise count the initiating
        // request as a completing one.
        if (request.Method == "POST" && request.Target.ends_with("?uploads=")) {
            ++initiated;
        } else if (request.Method == "PUT") {
            // "partNumber=1" is 12 characters long, so the upload's id after it is cut off. This
            // fits part numbers of one digit.
            parts.push_back(request.Target.substr(request.Target.find('?') + 1, 12));
        } else if (request.Method == "POST") {
            ++completed;
        }
    }
    EXPECT_EQ(initiated, 1U);
    // Compares the order too: each part was sent once, in ascending order.
    EXPECT_EQ(parts, (std::vector<std::string>{"partNumber=1", "partNumber=2", "partNumber=3"}));
    EXPECT_EQ(completed, 1U);
    // A second opinion on every signature, queries included, from the AWS SDK's own signer.
    const auto botocore = BotocoreDisagreements(gate.Requests(), gate.URL());
    if (!botocore) {
        GTEST_SKIP() << botocore.error().Message;
    }
    EXPECT_EQ(*botocore, "");
}

TEST_F(Upload, HttpsIsVerifiedAgainstTheTrustedCA) {
    // Keys from the shared credentials file this time, which only its owner may read.
    const std::string credentials = dir.Path() + "/credentials";
    // The temporary stream is closed at the end of this statement, so the keys are on disk before
    // a watch reads them.
    std::ofstream(credentials) << "[fleet]\naws_access_key_id = " << GateAccessKey
                               << "\naws_secret_access_key = " << GateSecretKey << "\n";
    ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
    // Built by hand because uploadEnvironment sets the key variables and unsets the two that name
    // the file and the profile.
    RunOptions options;
    options.Env = {{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_PROFILE", "fleet"}};
    options.Unset = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                     "AWS_CA_BUNDLE"};
    S3Gate gate(*store, true);
    ASSERT_TRUE(gate.Start());
    {
        SCOPED_TRACE("the test CA is not trusted");
        auto watch = BackgroundProgram::StartTrevlin(watchArgs(gate.URL()), options);
        ASSERT_TRUE(watch.has_value()) << watch.error().Message;
        ASSERT_TRUE(watch->WaitForErr("retrying with a growing delay", 3)) << watch->Err();
        watch->Signal(SIGTERM);
        const std::string log = StripColours(watch->Wait().Err);
        EXPECT_NE(log.find("certificate"), std::string::npos) << log;
        // The handshake fails before a request is sent, so neither a signature nor a report
        // reached the gate.
        EXPECT_EQ(gate.Requests().size(), 0U);
    }
    {
        SCOPED_TRACE("the test CA is trusted");
        // The only setting that differs between the two watches, so the delivery is due to the
        // trusted CA alone.
        options.Env["AWS_CA_BUNDLE"] = HttpsServer::CABundle();
        const RunResult run = RunTrevlin(watchArgs(gate.URL()), options);
        const std::string log = StripColours(run.Err);
        ASSERT_EQ(run.ExitStatus, 0) << log;
        EXPECT_EQ(log.find("reports travel unencrypted"), std::string::npos);
        const auto reports = ReportsOf(work, runtime->Pid());
        ASSERT_EQ(reports.size(), 2U);
        // The report of the first watch was left queued; this one delivers both.
        expectDelivered(filesOf(reports[0]), log);
        expectDelivered(filesOf(reports[1]), log);
    }
}

TEST_F(Upload, AWatchThatCannotUploadDoesNotStart) {
    const std::string readable = dir.Path() + "/readable";
    std::ofstream(readable) << "[default]\naws_access_key_id = a\naws_secret_access_key = b\n";
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    // With these unset and HOME pointing at the test's directory, the first row finds no keys,
    // even on a machine whose user has a credentials file in the usual place.
    const std::vector<std::string> noKeys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                             "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE"};
    // Each row spoils one thing and names the text the log must give as the reason; extra holds
    // the flags added to a command line that is otherwise in order.
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        std::vector<std::string> extra;
        std::string reason;
    } cases[] = {
        {"no credentials",
         {{"HOME", dir.Path()}},
         noKeys,
         {},
         "Can't start the watch: --upload needs credentials: no credentials"},
        {"a credentials file others can read",
         {{"AWS_SHARED_CREDENTIALS_FILE", readable}},
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
         {},
         "can be read by other users"},
        {"a bad bucket",
         uploadEnvironment().Env,
         {},
         {"--upload", "s3://No_Bucket"},
         "is no bucket name"},
        {"a bad endpoint",
         uploadEnvironment().Env,
         {},
         {"--upload-endpoint", "ftp://store"},
         "is no http:// or https:// URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No test service stands behind this endpoint: each row must be turned down before an
        // upload is tried.
        std::vector<std::string> args = watchArgs("http://127.0.0.1:9");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunOptions options;
        options.Env = c.env;
        options.Unset = c.unset;
        const RunResult run = RunTrevlin(args, options);
        const std::string log = StripColours(run.Err);
        EXPECT_EQ(run.ExitStatus, 1) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("Watching started"), std::string::npos);
    }
    // Holds for all the rows together: none of them fired even once.
    EXPECT_TRUE(ReportsOf(work, runtime->Pid()).empty());
    // The arguments are written out because those of watchArgs contain --upload, and the refusal
    // depends on its absence.
    const RunResult stray = RunTrevlin(
        {"watch", "-p", pid, "-t", "time=1", "-a", action, "--upload-region", "eu-west-1"});
    EXPECT_EQ(stray.ExitStatus, 1);
    EXPECT_NE(stray.Err.find(R"(flag "upload-region" needs "upload")"), std::string::npos)
        << stray.Err;
}

}  // namespace
}  // namespace trevlin::test
