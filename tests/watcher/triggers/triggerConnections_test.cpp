// The connections trigger on scripted facts, then on the real sample runtime's sockets.
#include "watcher/triggers/triggerConnections.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"

namespace trevlin::watcher::triggers {
namespace {

using platform::Connection;

// The owner is what the trigger compares with the current user, so each test picks the outcome of
// the user rule through it. The PID is the 4242 under which the fake facts file a process, and the
// default fake user passes as "tester".
processlocator::VarnProcess runtimeOwnedBy(std::string owner) {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = std::move(owner);
    return p;
}

// Four endpoints go in and three count: the CLOSE_WAIT one is left out, while the datagram socket
// with an empty status is kept.
TEST(ConnectionsTrigger, CountsEveryEndpointButCloseWait) {
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    // The fields are fd, family, type, status, local address and port, remote address and port, in
    // the order the log lines print them. On Linux family 2 is IPv4 and 10 is IPv6, type 1 is a
    // stream and 2 a datagram socket.
    facts.Processes[4242].Connections = std::vector<Connection>{
        {5, 2, 1, "LISTEN", "127.0.0.1", 8080, "0.0.0.0", 0},
        {6, 10, 1, "ESTABLISHED", "::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1", 50000},
        {7, 2, 1, "CLOSE_WAIT", "127.0.0.1", 8080, "127.0.0.1", 50001},
        {8, 10, 2, "", "::1", 53, "::", 0},
    };
    const auto runtime = runtimeOwnedBy("tester");
    ConnectionsTrigger above(4242, 2, Comparison::Above, runtime, facts);
    // The limit equals the count, and 3 > 3 is false: the comparison is strict.
    ConnectionsTrigger atLimit(4242, 3, Comparison::Above, runtime, facts);
    EXPECT_TRUE(above.IsTriggered());
    // Read before the second trigger runs, because its check would add lines of its own. Each
    // counted endpoint has a line in input order, fd 7 has none, and the total comes last.
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "DEBU ConnectionsTrigger  fd=5 family=2 type=1 status=LISTEN localIP=127.0.0.1 "
                  "localPort=8080 remoteIP=0.0.0.0 remotePort=0",
                  "DEBU ConnectionsTrigger  fd=6 family=10 type=1 status=ESTABLISHED "
                  "localIP=::ffff:127.0.0.1 localPort=8080 remoteIP=::ffff:127.0.0.1 "
                  "remotePort=50000",
                  "DEBU ConnectionsTrigger  fd=8 family=10 type=2 status= localIP=::1 "
                  "localPort=53 remoteIP=:: remotePort=0",
                  "DEBU ConnectionsTrigger PID 4242 : count 3 limit > 2",
              }));
    EXPECT_FALSE(atLimit.IsTriggered());
}

TEST(ConnectionsTrigger, AProcessWithoutEndpointsIsBelowAnyPositiveLimit) {
    fakes::FakeProcessFacts facts;
    const auto runtime = runtimeOwnedBy("tester");
    // An empty list is a good reading with count 0, unlike a reset one, which is a failed reading.
    // So 0 < 5 fires and 0 > 0 does not.
    facts.Processes[4242].Connections = std::vector<Connection>{};
    ConnectionsTrigger below(4242, 5, Comparison::Below, runtime, facts);
    ConnectionsTrigger above(4242, 0, Comparison::Above, runtime, facts);
    EXPECT_TRUE(below.IsTriggered());
    EXPECT_FALSE(above.IsTriggered());
}

TEST(ConnectionsTrigger, RefusesAnotherUsersProcessWithoutLooking) {
    // Exactly the same name, byte for byte: a different case is another user.
    for (const std::string owner : {"SERVER1\\svc", "Tester", "tester "}) {
        SCOPED_TRACE(owner);
        test::LogCapture log;
        fakes::FakeProcessFacts facts;
        const auto runtime = runtimeOwnedBy(owner);
        // A limit with Below would be met by a low count, so a refusal must not be treated as a
        // count of 0.
        ConnectionsTrigger trigger(4242, 5, Comparison::Below, runtime, facts);
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_FALSE(trigger.IsTriggered());
        // Zero calls after two checks show that the user rule is applied before the sockets are
        // read. The refusal is logged at each check, hence two equal lines.
        EXPECT_EQ(facts.Calls["Connections"], 0);
        EXPECT_EQ(log.Entries(),
                  std::vector<std::string>(
                      2,
                      "ERRO Connections trigger requires the same user of varn process to "
                      "work. Try running trevlin with user `" +
                          owner + "`"));
    }
}

// The owner differs from the current user here, and the trigger still counts: 1 > 0 fires.
TEST(ConnectionsTrigger, TheSuperuserCountsAnyUsersProcess) {
    test::LogCapture log;
    fakes::FakeProcessFacts facts;
    facts.IsSuperuser = true;
    facts.User = "root";
    facts.Processes[4242].Connections =
        std::vector<Connection>{{5, 2, 1, "LISTEN", "127.0.0.1", 8080, "0.0.0.0", 0}};
    const auto runtime = runtimeOwnedBy("svc");
    ConnectionsTrigger trigger(4242, 0, Comparison::Above, runtime, facts);
    EXPECT_TRUE(trigger.IsTriggered());
    // The superuser rule is settled first, so the user name is not even asked for and a failure to
    // find it could not matter.
    EXPECT_EQ(facts.Calls["CurrentUser"], 0);
    // This capture was made without the debug flag, so the lines of the count itself do not show
    // up and an empty log means no error was reported.
    EXPECT_TRUE(log.Entries().empty());
}

TEST(ConnectionsTrigger, FailuresAreLoggedAndNeverFire) {
    test::LogCapture log;
    fakes::FakeProcessFacts facts;
    const auto runtime = runtimeOwnedBy("tester");
    ConnectionsTrigger trigger(4242, 5, Comparison::Below, runtime, facts);
    ConnectionsTrigger equals(4242, 10, Comparison::Equal, runtime, facts);

    // Each step breaks one thing: first the user name is missing, then it is restored and the
    // connections become unreadable. The three log lines below follow this order.
    facts.User.reset();
    EXPECT_FALSE(trigger.IsTriggered());
    facts.User = "tester";
    facts.Processes[4242].Connections.reset();
    EXPECT_FALSE(trigger.IsTriggered());
    // The connections are still unreadable here, yet only the operator is complained about: it is
    // checked before anything is read.
    EXPECT_FALSE(equals.IsTriggered());
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "ERRO Can't identify running user, CurrentUser: no user name",
                  "ERRO Can't get connections for process 4242, Connections: not readable for "
                  "process 4242",
                  "ERRO Operator = is not valid for connections trigger",
              }));
}

TEST(ConnectionsTrigger, CountsTheSocketsOfARealRuntime) {
    // One listener, one connection with both ends open, one whose client end is closed (its
    // accepted end waits in CLOSE_WAIT) and one UDP socket: four endpoints count.
    test::SampleRuntimeOptions options;
    // One of the two connections is the half-closed one. What counts is 1 listener + 2 ends of the
    // open connection + 1 UDP socket = 4; both ends count because the runtime holds both.
    options.Connections = 2;
    options.CloseWait = 1;
    options.UdpSockets = 1;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    processlocator::VarnProcess record;
    record.Pid = runtime->Pid();
    // Taking the owner from the same facts the trigger asks makes the user rule pass whoever runs
    // the test.
    record.Owner = facts.CurrentUser().value_or("");

    test::LogCapture log(true);
    // Firing above 3 here and not above 4 further down pins the count to exactly 4.
    ConnectionsTrigger above3(runtime->Pid(), 3, Comparison::Above, record, facts);
    EXPECT_TRUE(above3.IsTriggered());

    const auto& entries = log.Entries();
    // Four endpoint lines and the total. This has to be an assertion, since back() and end() - 1
    // below need a line to exist.
    ASSERT_EQ(entries.size(), 5U);
    EXPECT_EQ(entries.back(),
              fmt::format("DEBU ConnectionsTrigger PID {} : count 4 limit > 3", runtime->Pid()));
    // Java opens IPv6 sockets and binds IPv4 addresses to them in their mapped form.
    const std::string loopback = "::ffff:127.0.0.1";
    const std::uint32_t listenPort = runtime->TcpPorts().at(0);
    // Matches one endpoint line by its start, a part in the middle and its end. The fd number is
    // skipped because the test cannot know it, the last line is left out because it is the total,
    // and an empty end matches any line.
    const auto has = [&](const std::string& middle, const std::string& end) {
        return std::any_of(entries.begin(), entries.end() - 1, [&](const std::string& line) {
            return line.rfind("DEBU ConnectionsTrigger  fd=", 0) == 0 &&
                   line.find(middle) != std::string::npos && line.ends_with(end);
        });
    };
    // The space after the port closes the number, so that port 80 would not match 8080.
    EXPECT_TRUE(has(fmt::format("family=10 type=1 status=LISTEN localIP={} localPort={} ", loopback,
                                listenPort),
                    " remoteIP=:: remotePort=0"));
    // The accepted end has the listener's port as its local one. Its remote port is picked by the
    // system, so the end of the line is left open.
    EXPECT_TRUE(has(fmt::format("family=10 type=1 status=ESTABLISHED localIP={} localPort={} ",
                                loopback, listenPort),
                    ""));
    // The client end is the mirror image: the listener's port is now the remote one, and the local
    // port is the unknown.
    EXPECT_TRUE(has("family=10 type=1 status=ESTABLISHED localIP=" + loopback,
                    fmt::format(" remoteIP={} remotePort={}", loopback, listenPort)));
    EXPECT_TRUE(has(fmt::format("family=10 type=2 status= localIP={} localPort={} ", loopback,
                                runtime->UdpPorts().at(0)),
                    " remoteIP=:: remotePort=0"));

    ConnectionsTrigger above4(runtime->Pid(), 4, Comparison::Above, record, facts);
    EXPECT_FALSE(above4.IsTriggered());

    // An ended process owns nothing: below any positive limit, and no error.
    runtime->Stop();
    // The record keeps the PID read before the stop. The count is 0, and 0 < 1 fires.
    ConnectionsTrigger below1(record.Pid, 1, Comparison::Below, record, facts);
    EXPECT_TRUE(below1.IsTriggered());
    EXPECT_TRUE(
        log.Has(fmt::format("DEBU ConnectionsTrigger PID {} : count 0 limit < 1", record.Pid)));
}

// Run as root, the trigger counts the sockets of a runtime of another user.
TEST(ConnectionsTrigger, RootCountsTheSocketsOfAnotherUsersRuntime) {
    // Starting a process under another uid takes root, so other users skip the test instead of
    // failing it.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a runtime as uid 65534";
    }
    test::SampleRuntimeOptions options;
    options.Listeners = 2;
    options.RunAsId = 65534;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    processlocator::VarnProcess record;
    record.Pid = runtime->Pid();
    record.Owner = facts.Owner(record.Pid).value_or("");
    // If the owner were the current user, the plain user rule would let the trigger through and
    // the test would say nothing about root.
    ASSERT_NE(record.Owner, facts.CurrentUser().value_or(""));

    test::LogCapture log(true);
    // Two listeners and no connections give 2, so above 1 fires and above 2 does not.
    ConnectionsTrigger above1(record.Pid, 1, Comparison::Above, record, facts);
    ConnectionsTrigger above2(record.Pid, 2, Comparison::Above, record, facts);
    EXPECT_TRUE(above1.IsTriggered());
    EXPECT_FALSE(above2.IsTriggered());
    EXPECT_TRUE(
        log.Has(fmt::format("DEBU ConnectionsTrigger PID {} : count 2 limit > 1", record.Pid)));
}

}  // namespace
}  // namespace trevlin::watcher::triggers
