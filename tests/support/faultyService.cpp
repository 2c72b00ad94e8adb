// The answers of a misbehaving update service.
#include "tests/support/faultyService.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "selfupdater/code.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {

// Supplies the payloads and replies with which a test plays a misbehaving update service, and
// checks what an update left in its temporary directory. NewBuildBytes, ForeignBuildBytes and
// ReleaseList make the content, while the functions returning a FaultyAnswer wrap content in a
// callback that fills in an httplib response. Those callbacks hold their text by value, because
// they run after the function that made them has returned. The Send functions differ in how the
// body's length is announced and how the body ends. Only a fault in the Transfer stage may leave a
// file behind, and then exactly one, named "update-..." and open to its owner alone.
void ExpectTemporaryFiles(const std::string& tmp, FaultStage stage) {
    namespace fs = std::filesystem;
    const std::vector<fs::directory_entry> left(fs::directory_iterator(tmp),
                                                fs::directory_iterator{});
    if (stage != FaultStage::Transfer) {
        EXPECT_TRUE(left.empty());
        return;
    }
    // ASSERT leaves the function on a mismatch, so left[0] below is not read from an empty list.
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(left[0].path().filename().string().starts_with("update-"));
    EXPECT_EQ(left[0].status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

const std::string& NewBuildBytes() {
    // Read once, on first use. The returned reference stays valid for later callers, including the
    // provider in SendEndlessly.
    static const std::string bytes = ReadFile(TREVLIN_TEST_NEW_BUILD);
    return bytes;
}

std::string ForeignBuildBytes() {
    // A copy is changed, so the cached build stays intact. Only two bytes differ, and the size
    // stays the same.
    std::string bytes = NewBuildBytes();
    std::uint16_t machine = 0;
    std::memcpy(&machine, bytes.data() + 18, sizeof machine);  // e_machine
    // 62 becomes 183 and any other value becomes 62, so a build for either machine turns into one
    // for the other.
    machine = machine == 62 ? 183 : 62;                        // x86-64 and AArch64
    std::memcpy(bytes.data() + 18, &machine, sizeof machine);
    return bytes;
}

std::string ReleaseList(const std::string& fields, const std::string& path) {
    // The doubled braces are literal ones for fmt. The fields text is inserted unescaped right
    // after the path, so it must bring its own leading comma: ,"size":5 ends the entry as
    // "path":"/x","size":5}. Empty fields add nothing.
    return fmt::format(R"([{{"version":"1.2.0","os":"{}","arch":"{}","name":"trevlin",)"
                       R"("path":"{}"{}}}])",
                       selfupdater::BuildOS(), selfupdater::BuildArch(), path, fields);
}

FaultyAnswer AnswerList(std::string list) {
    return
        [list](HttpsServer&, httplib::Response& res) { res.set_content(list, "application/json"); };
}

FaultyAnswer SendWhole(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    };
}

FaultyAnswer SendUnannounced(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        // No length is given, so the client gets no Content-Length and the body ends with the
        // connection. The first call sends everything; the next has a nonzero offset and returns
        // false to end it.
        res.set_content_provider("application/octet-stream",
                                 [body](std::size_t offset, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;
                                     }
                                     sink.write(body.data(), body.size());
                                     return true;
                                 });
    };
}

FaultyAnswer SendChunked(std::string body) {
    return [body](HttpsServer&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                // offset counts body bytes already sent. A body of 150000 bytes goes out as 65536,
                // 65536 and 18928, and the fourth call ends the chunked stream with done.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
                sink.write(body.data() + offset, n);
                return true;
            });
    };
}

FaultyAnswer SendCutShort() {
    return [](HttpsServer&, httplib::Response& res) {
        // Announces 16384 bytes but sends 4096. The second call returns false, which breaks off
        // the response 12288 bytes short.
        res.set_content_provider(16 * 1024, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;
                                     }
                                     const std::string part(4096, 'x');
                                     sink.write(part.data(), part.size());
                                     return true;
                                 });
    };
}

FaultyAnswer SendEndlessly() {
    return [](HttpsServer& s, httplib::Response& res) {
        // Far above the stall rate, never done.
        res.set_content_provider("application/octet-stream",
                                 [&s](std::size_t offset, httplib::DataSink& sink) {
                                     // The wait both paces the stream and gives it its way out:
                                     // without the false returned here the response would go on
                                     // without end.
                                     if (s.WaitForStopFor(std::chrono::milliseconds(100))) {
                                         return false;
                                     }
                                     // offset grows by 16, so the start runs from 0 to 1008 and
                                     // wraps. Reads stay within the first 1024 bytes of the build,
                                     // which must be at least that long.
                                     sink.write(NewBuildBytes().data() + offset % 1024, 16);
                                     return true;
                                 });
    };
}

}  // namespace trevlin::test
