// The update check against a real local HTTPS service with a test CA and verification on.
#include "selfupdater/updater.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/linux/files.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/support/httpsServer.hpp"
#include "tests/support/logCapture.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::selfupdater {
namespace {

using fakes::FakeHost;
using test::HttpsServer;

/// One release entry of the service's answer, for this build's OS and architecture unless told.
std::string entry(std::string_view version, std::string_view path = "/dl/trevlin",
                  std::string_view name = "trevlin", std::string_view os = BuildOS(),
                  std::string_view arch = BuildArch()) {
    // The doubled braces are fmt's escape for literal ones. The values go in as they are, without
    // JSON escaping, so a caller whose text needs escaping must pass it already escaped. The
    // format takes os and arch before name and path, unlike the parameter list.
    return fmt::format(
        R"({{"version":"{}","os":"{}","arch":"{}","name":"{}","path":"{}","size":1}})", version, os,
        arch, name, path);
}

// The entries are joined as raw JSON text, so the string "null" becomes a null element and not a
// string.
std::string list(std::initializer_list<std::string> entries) {
    return "[" + fmt::format("{}", fmt::join(entries, ",")) + "]";
}

// The fixture runs one HTTPS service whose reply each test sets through Answer before it calls
// GetUpdate. A test that never calls Answer gets status 200 and an empty list, which is a
// successful check without a release.
class UpdateCheck : public ::testing::Test {
protected:
    // The handler reads status and body when a request comes in, so a test can change the reply
    // between requests without a restart. A fatal failure in here makes gtest skip the test body,
    // so no test runs against a server that failed to start.
    void SetUp() override {
        server.Get("/assets/latest", [this](const httplib::Request&, httplib::Response& res) {
            // The handler runs on a thread of the server while Answer writes from the test's
            // thread. Status and body are read under one lock, so a reply never mixes an old
            // status with a new body.
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "application/json");
        });
        ASSERT_TRUE(server.Start());
        code = NewCode(host, "trevlin", "");
    }
    void Answer(int newStatus, std::string newBody) {
        std::lock_guard lock(mutex);
        status = newStatus;
        body = std::move(newBody);
    }
    // Trusting the test CA is what lets verification succeed against the local server.
    // RefusesAServiceItCannotVerify builds its updater without that option and expects a failure.
    SelfUpdater Updater() {
        return New(host, files,
                   {WithBaseURL(server.BaseURL()), WithCABundle(HttpsServer::CABundle())});
    }

    HttpsServer server;
    FakeHost host;
    platform::LinuxFiles files;
    Code code;
    test::LogCapture log{true};
    // Guards status and body, which the test and the server's handler share.
    std::mutex mutex;
    int status = 200;
    std::string body = "[]";
};

TEST_F(UpdateCheck, SendsTheCodeAsTheOnlyHeaderOfItsOwn) {
    code.Command = "pids debug=true";
    code.ToolVersion = "1.1.0";
    // The angle brackets are there to show how the JSON text escapes them.
    code.VarnVersion = "4.2<x>";
    auto updater = Updater();
    // This asserts only that the check succeeded. The default answer "[]" offers no release.
    ASSERT_TRUE(updater.GetUpdate("1.1.0", &code));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Neither User-Agent nor Content-Type is in the set, so a client that adds one of them fails
    // the loop below. The names are compared with exact case.
    const std::set<std::string> allowed = {
        "Host",        "Accept",     "Code",      "REMOTE_ADDR",
        "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};  // the last four: the server's own notes
    // The loop finds only headers that are too many. That Code is there at all is asserted after
    // it.
    for (const auto& [name, value] : requests[0]) {
        EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name;
    }
    const auto header = requests[0].find("Code");
    ASSERT_NE(header, requests[0].end());
    const std::string json = test::DecodeBase64(header->second);
    // The search looks for a backslash, "u003c" and so on in the raw text, since parsing would
    // turn the escapes back into "<" and ">". The parsed value is compared further down.
    EXPECT_NE(json.find("4.2\\u003cx\\u003e"), std::string::npos) << json;
    // An ordered_json keeps the keys in the order they were sent, where the plain json type would
    // sort them. With false as the last argument a syntax error gives a discarded value instead of
    // an exception, and is_object then fails with the text shown.
    const auto decoded = nlohmann::ordered_json::parse(json, nullptr, false);
    ASSERT_TRUE(decoded.is_object()) << json;
    std::vector<std::string> keys;
    for (const auto& [key, value] : decoded.items()) {
        keys.push_back(key);
    }
    // Comparing vectors checks the order as well as the names, so a key that is added, dropped or
    // moved fails here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"product", "client", "varn_version", "java_version", "os",
                                        "arch", "total_mem", "total_cpus", "total_apps",
                                        "total_runtimes", "os_info", "command", "tool_version"}));
    EXPECT_EQ(decoded["product"], "trevlin");
    EXPECT_EQ(decoded["command"], "pids debug=true");
    EXPECT_EQ(decoded["varn_version"], "4.2<x>");
    EXPECT_TRUE(decoded["total_mem"].is_number_unsigned());
}

TEST_F(UpdateCheck, ChoosesTheFirstSuitableNewerRelease) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* current;
        const char* want;   // version chosen; "" for none
        const char* error;  // start of the error text; "" for success
    };
    // This entry also lacks a size, and it is still expected to be chosen.
    const std::string capitals =
        fmt::format(R"([{{"VERSION":"1.2.0","OS":"{}","ARCH":"{}","NAME":"trevlin","PATH":"/x"}}])",
                    BuildOS(), BuildArch());
    // Versions compare by semantic versioning: 1.2.0-beta is older than 1.2.0 but newer than
    // 1.1.0, and 1.1.0+build.7 equals 1.1.0. An unreadable current version is an error only if
    // there is a release to compare it with, so "banana" passes with "[]" and with null. The 404
    // answer carries a good release, which its status overrules. The oversize body is valid JSON
    // for an empty list, so only its length can make it fail.
    const Case cases[] = {
        {"service order", 200, list({entry("1.3.0"), entry("1.2.0")}), "1.1.0", "1.3.0", ""},
        {"service order reversed", 200, list({entry("1.2.0"), entry("1.3.0")}), "1.1.0", "1.2.0",
         ""},
        {"equal version", 200, list({entry("1.1.0")}), "1.1.0", "", ""},
        {"older only", 200, list({entry("1.0.9")}), "1.1.0", "", ""},
        {"pre-release of the current", 200, list({entry("1.2.0-beta")}), "1.2.0", "", ""},
        {"pre-release of a newer", 200, list({entry("1.2.0-beta")}), "1.1.0", "1.2.0-beta", ""},
        {"build metadata only", 200, list({entry("1.1.0+build.7")}), "1.1.0", "", ""},
        {"leading v skipped", 200, list({entry("v1.3.0"), entry("1.2.0")}), "1.1.0", "1.2.0", ""},
        {"other os", 200, list({entry("1.3.0", "/w", "trevlin", "windows"), entry("1.2.0")}),
         "1.1.0", "1.2.0", ""},
        {"other arch", 200,
         list({entry("1.3.0", "/w", "trevlin", BuildOS(), "mips"), entry("1.2.0")}), "1.1.0",
         "1.2.0", ""},
        {"name case", 200, list({entry("1.3.0", "/w", "Trevlin"), entry("1.2.0")}), "1.1.0",
         "1.2.0", ""},
        {"null entry skipped", 200, list({"null", entry("1.2.0")}), "1.1.0", "1.2.0", ""},
        {"keys in capitals", 200, capitals, "1.1.0", "1.2.0", ""},
        {"empty list, bad current", 200, "[]", "banana", "", ""},
        {"null, bad current", 200, "null", "banana", "", ""},
        {"bad current", 200, list({entry("1.2.0")}), "banana", "",
         "error making version from banana, "},
        {"404", 404, list({entry("1.2.0")}), "1.1.0", "", "400 response while self-update"},
        {"500", 500, "oops", "1.1.0", "", "400 response while self-update"},
        {"object", 200, entry("1.2.0"), "1.1.0", "", "unmarshaling, "},
        {"empty body", 200, "", "1.1.0", "", "unmarshaling, "},
        {"oversize body", 200, "[" + std::string(MaxCheckAnswerBytes, ' ') + "]", "1.1.0", "",
         "unmarshaling, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.status, c.body);
        // A new updater for each case keeps one case from affecting the next through the updater.
        auto updater = Updater();
        const auto result = updater.GetUpdate(c.current, &code);
        if (*c.error != '\0') {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().Message.starts_with(c.error)) << result.error().Message;
            continue;
        }
        ASSERT_TRUE(result) << result.error().Message;
        if (*c.want == '\0') {
            // The streamed text is evaluated only if the expectation fails, so an empty result is
            // not dereferenced here.
            EXPECT_FALSE(result->has_value()) << (*result)->Version;
        } else {
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->Version, c.want);
        }
    }
    // The log gathers the output of all the cases, and v1.3.0 occurs only in "leading v skipped".
    // A release with an unreadable version is thus logged and passed over, while an unreadable
    // current version is returned as an error.
    EXPECT_NE(log.Text().find("error making version from v1.3.0, "), std::string::npos)
        << log.Text();
}

TEST_F(UpdateCheck, JoinsThePathToTheBaseURLAsSent) {
    // The double slash, the query and the escaped "%40" must all survive, so the path may be
    // neither normalized nor decoded. A bare "@" is refused in the next test.
    Answer(200, list({entry("1.2.0", "/downloads//t?x=1&y=%40")}));
    auto updater = Updater();
    const auto result = updater.GetUpdate("1.1.0", &code);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->URL, server.BaseURL() + "/downloads//t?x=1&y=%40");
}

TEST_F(UpdateCheck, RefusesAReleaseWhosePathCouldLeaveTheService) {
    // The path is appended directly to the base URL, which ends in the host or port.
    // "@otherhost/x" would turn that base into user information before another host, and
    // ".evil.example/x" would lengthen a host name.
    const std::pair<const char*, const char*> cases[] = {
        {"@otherhost/x", "it does not start with \"/\""},
        {"downloads/t", "it does not start with \"/\""},
        {"", "it does not start with \"/\""},
        {".evil.example/x", "it does not start with \"/\""},
        {"/x@otherhost/y", "it holds \"@\""},
        {"/\\\\otherhost\\x", "it holds a backslash"},
        {"/x/https://otherhost/y", "it holds a URL scheme"},
        {"/x y", "it holds a blank or control character"},
        {"/x\r\nHost: otherhost", "it holds a blank or control character"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        // A later release with a sound path does not stand in for the refused one.
        const std::string quoted = nlohmann::json(path).dump();
        // Since entry puts its own quotes around the path, the outer pair that dump adds is cut
        // off and its escapes are kept. For "/x y", dump gives six characters and the middle four
        // remain.
        Answer(200, list({entry("1.3.0", quoted.substr(1, quoted.size() - 2)), entry("1.2.0")}));
        auto updater = Updater();
        const auto result = updater.GetUpdate("1.1.0", &code);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message,
                  fmt::format("release 1.3.0 has the path {}, not a path on the update service: {}",
                              util::Quote(path), reason));
    }
}

TEST_F(UpdateCheck, FollowsRedirects) {
    // The final answer comes from the fixture's server, under a path that only the redirect leads
    // to.
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(list({entry("1.2.0")}), "application/json");
    });
    HttpsServer redirecting;
    redirecting.Get("/assets/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.BaseURL() + "/moved");
    });
    ASSERT_TRUE(redirecting.Start());
    auto updater = New(host, files,
                       {WithBaseURL(redirecting.BaseURL()), WithCABundle(HttpsServer::CABundle())});
    const auto result = updater.GetUpdate("1.1.0", &code);
    ASSERT_TRUE(result) << result.error().Message;
    ASSERT_TRUE(result->has_value());
    // The download URL is built on the configured base URL, not on the server that gave the answer
    // after the redirect.
    EXPECT_EQ((*result)->URL, redirecting.BaseURL() + "/dl/trevlin");
}

TEST_F(UpdateCheck, FailsBeforeSendingOnBadInput) {
    auto updater = Updater();
    EXPECT_EQ(updater.GetUpdate("1.1.0", nullptr).error().Message, "code can't be nil");
    // A copy is emptied, because the calls further down still need a complete code.
    Code nameless = code;
    nameless.Product.clear();
    // The blank after the opening brace is what separates the empty product from the client in the
    // printed code.
    EXPECT_TRUE(updater.GetUpdate("1.1.0", &nameless)
                    .error()
                    .Message.starts_with("code must have a product name, code &{ " +
                                         nameless.Client + " "));
    // The blank in the host makes the URL invalid, so the failure comes while the request is
    // created and has a different text from a failed transfer.
    auto broken = New(host, files, {WithBaseURL("https://bad host")});
    EXPECT_TRUE(broken.GetUpdate("1.1.0", &code)
                    .error()
                    .Message.starts_with(
                        "can't create request to endpoint https://bad host/assets/latest, "));
    // The built-in default names a reserved host that never resolves: no name server is asked.
    auto unset = New(host, files, {WithBaseURL("https://updates.trevlin.invalid")});
    EXPECT_EQ(unset.GetUpdate("1.1.0", &code).error().Message,
              "can't do request https://updates.trevlin.invalid/assets/latest, Could not resolve "
              "host: updates.trevlin.invalid");
    // The first two calls used an updater that points at this server, so an empty list shows that
    // they failed before anything was sent.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UpdateCheck, RefusesAServiceItCannotVerify) {
    auto updater = New(host, files, {WithBaseURL(server.BaseURL())});  // system trust store only
    const auto result = updater.GetUpdate("1.1.0", &code);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message.starts_with("can't do request " + server.BaseURL() +
                                                   "/assets/latest, "))
        << result.error().Message;
}

TEST_F(UpdateCheck, GivesUpOnAStalledService) {
    HttpsServer stalled;
    // The reply is held back until the server is stopped, so GetUpdate can return in time only by
    // giving up by itself.
    stalled.Get("/assets/latest", [&](const httplib::Request&, httplib::Response& res) {
        stalled.WaitForStop();
        res.set_content("[]", "application/json");
    });
    ASSERT_TRUE(stalled.Start());
    auto updater =
        New(host, files, {WithBaseURL(stalled.BaseURL()), WithCABundle(HttpsServer::CABundle())});
    const auto result = updater.GetUpdate("1.1.0", &code);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message.starts_with("can't do request " + stalled.BaseURL()))
        << result.error().Message;
}

}  // namespace
}  // namespace trevlin::selfupdater
