// The Code record: filling from the host, its JSON form, and decoding the service's releases.
#include "selfupdater/code.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/fakeHost.hpp"

namespace trevlin::selfupdater {
namespace {

using fakes::FakeHost;

// These tests pin what crosses the boundary with the update service: the exact text a Code is sent
// as, and which answers turn into releases. Between the two, NewCode is run on a fake host whose
// answers are set per test, so that the machine running the tests has no say in the result.
// Decoding is lenient about spelling and extra keys but strict about types, and the tests hold
// both sides of that line.
TEST(Code, EncodesAllKeysInOrderWithHtmlCharactersEscaped) {
    Code code;
    code.Product = "trevlin";
    code.Client = "host-1";
    code.OS = "linux";
    code.Arch = "amd64";
    code.TotalMem = 15913;
    code.TotalCpus = 8;
    code.TotalApps = 3;
    code.TotalRuntimes = 2;
    code.OSInfo = "linux debian Linux 6.1.0";
    code.Command = "watch action=\"a<b>&c\" trigger=[cpu>80,heap>90]";
    code.ToolVersion = "1.1.0";
    const auto json = code.ToJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"product":"trevlin","client":"host-1","varn_version":"","java_version":"",)"
              R"("os":"linux","arch":"amd64","total_mem":15913,"total_cpus":8,"total_apps":3,)"
              R"("total_runtimes":2,"os_info":"linux debian Linux 6.1.0",)"
              R"("command":"watch action=\"a\u003cb\u003e\u0026c\" )"
              R"(trigger=[cpu\u003e80,heap\u003e90]","tool_version":"1.1.0"})");
}

TEST(Code, NewCodeFillsFromTheHost) {
    FakeHost host;
    host.HostNameAnswer = std::string("box");
    // One below 4 * 1048576, so the expected 3 shows that the division by 1048576 rounds down.
    host.MemoryAnswer = std::uint64_t{3 * 1024 * 1024 + 1048575};
    host.ProcessorsAnswer = 6;
    host.OSAnswer = platform::OSFacts{"linux", "debian", "Linux", "6.1.0-18-amd64"};

    const Code code = NewCode(host, "trevlin", "");
    EXPECT_EQ(code.Product, "trevlin");
    EXPECT_EQ(code.Client, "box");
    EXPECT_EQ(code.TotalMem, 3u);
    EXPECT_EQ(code.TotalCpus, 6);
    EXPECT_EQ(code.OSInfo, "linux debian Linux 6.1.0-18-amd64");
    EXPECT_EQ(code.OS, "linux");
    // No answer set on the host names an architecture, so either supported one is accepted.
    EXPECT_TRUE(code.Arch == "amd64" || code.Arch == "arm64");
    EXPECT_EQ(code.TotalApps, 0);
    EXPECT_EQ(code.TotalRuntimes, 0);
    EXPECT_TRUE(code.VarnVersion.empty() && code.JavaVersion.empty() && code.Command.empty() &&
                code.ToolVersion.empty());

    // A client name that is given wins, and the host is not even asked for its own.
    FakeHost other;
    const Code named = NewCode(other, "trevlin", "given");
    EXPECT_EQ(named.Client, "given");
    EXPECT_EQ(other.HostNameCalls, 0);
}

// NewCode returns a plain Code, not a Result, so a failed host query has to end as a placeholder:
// an empty client, zero memory, and one "unknown" for each of the four OS facts.
TEST(Code, NewCodeSurvivesAHostThatKnowsNothing) {
    FakeHost host;
    host.HostNameAnswer = util::Result<std::string>(util::Fail("no name"));
    host.MemoryAnswer = util::Result<std::uint64_t>(util::Fail("no memory"));
    host.OSAnswer = util::Result<platform::OSFacts>(util::Fail("no uname"));
    const Code code = NewCode(host, "trevlin", "");
    EXPECT_EQ(code.Client, "");
    EXPECT_EQ(code.TotalMem, 0u);
    EXPECT_EQ(code.OSInfo, "unknown unknown unknown unknown");
}

TEST(Releases, DecodesTheServiceAnswer) {
    const auto releases = DecodeReleases(
        R"([{"VERSION":"1.2.0","Arch":"amd64","os":"linux","NaMe":"trevlin","path":"/a/b",)"
        R"("size":12,"changelog":"fixes","sha256":"ab","url":"https://elsewhere","extra":[1]},)"
        R"(null,{"version":null,"name":"x"}])");
    ASSERT_TRUE(releases) << releases.error().Message;
    // Three elements give two releases: the null one is dropped, so index 1 below is the third
    // element. Its null version reads as an empty string.
    ASSERT_EQ(releases->size(), 2u);
    const Release& r = (*releases)[0];
    EXPECT_EQ(r.Version, "1.2.0");
    EXPECT_EQ(r.Arch, "amd64");
    EXPECT_EQ(r.OS, "linux");
    EXPECT_EQ(r.Name, "trevlin");
    EXPECT_EQ(r.Path, "/a/b");
    EXPECT_EQ(r.Size, 12);
    EXPECT_EQ(r.Changelog, "fixes");
    EXPECT_EQ(r.SHA256, "ab");
    EXPECT_EQ(r.URL, "") << "the download URL is never taken from the answer";
    EXPECT_EQ((*releases)[1].Version, "");
    EXPECT_EQ((*releases)[1].Name, "x");
}

TEST(Releases, EmptyAndBadAnswers) {
    // The fallback holds one release, so a decoding error would show as size 1 and cannot pass for
    // an empty list.
    EXPECT_EQ(DecodeReleases("null").value_or(std::vector<Release>(1)).size(), 0u);
    EXPECT_EQ(DecodeReleases(" [] ").value_or(std::vector<Release>(1)).size(), 0u);
    const char* bad[] = {
        "",
        "   ",
        "{\"version\":\"1.2.0\"}",
        "[1]",
        "[\"1.2.0\"]",
        "[{\"version\":1}]",
        "[{\"size\":1.5}]",
        "[{\"size\":\"12\"}]",
        "[{\"version\":\"1.2.0\"}",
        "true",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        const auto r = DecodeReleases(body);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().Message.empty());
    }
}

}  // namespace
}  // namespace trevlin::selfupdater
