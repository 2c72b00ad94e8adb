// The queue's retry delays and the entries it leaves for a later watch.
#include "storage/uploadQueue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace trevlin::storage {
namespace {

using std::chrono::seconds;

TEST(UploadQueue, RetryDelaysGrowFromOneSecondToFiveMinutes) {
    std::vector<std::int64_t> delays;
    seconds delay{0};
    for (int i = 0; i < 12; ++i) {
        delay = NextRetryDelay(delay);
        delays.push_back(delay.count());
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
}

TEST(UploadQueue, EntriesKeepTheirLabelsWhateverTheTriggerText) {
    const struct {
        std::int32_t pid;
        std::string trigger;
    } cases[] = {
        {4242, "cpu>80"},
        {1, "cron=*/5 * * * * ?"},
        {7, "script=/opt/check.sh\npid=1\ntrigger=forged"},
        {8, "heap>90 %41 \xC3\xA9 \x7f"},
        {9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        const std::string entry = FormatQueueEntry({c.pid, c.trigger});
        // Two lines whatever the text: a line break in it cannot forge another field.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 2);
        for (const char ch : entry) {
            EXPECT_TRUE(ch == '\n' || (ch >= ' ' && ch <= '~')) << static_cast<int>(ch);
        }
        const auto back = ParseQueueEntry(entry);
        EXPECT_EQ(back.Pid, c.pid);
        EXPECT_EQ(back.Trigger, c.trigger);
    }
    // A damaged entry loses its labels, not the upload.
    EXPECT_EQ(ParseQueueEntry("pid=-3\npid=x\n").Pid, 0);
    EXPECT_EQ(ParseQueueEntry("").Trigger, "");
}

}  // namespace
}  // namespace trevlin::storage
