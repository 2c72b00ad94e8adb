// The names a watch's reports have, which earlier runs' reports are known by.
#include "watcher/reportKeeper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevlin::watcher {
namespace {

TEST(ReportKeeper, ReportNamesAreKnownByStampOccurrenceAndNumber) {
    const struct {
        std::string name;
        std::optional<ReportNameKey> key;
    } cases[] = {
        {"watch_pid4242_00_20240131T235959UTC.txt", ReportNameKey{"20240131T235959", 0, 0}},
        {"watch_pid1_17_20261218T054253UTC.txt", ReportNameKey{"20261218T054253", 17, 0}},
        {"watch_pid1_123_20261218T054253UTC.txt", ReportNameKey{"20261218T054253", 123, 0}},
        {"watch_pid1_00_20240131T235959UTC-2.txt", ReportNameKey{"20240131T235959", 0, 2}},
        // Companions, the daemon's files and near misses are no reports.
        {"watch_pid1_00_20240131T235959UTC.hprof", std::nullopt},
        {"watch_pid1_00_20240131T235959UTC.txt.gz", std::nullopt},
        {"watcher1_20240131T235959.log", std::nullopt},
        {"watch_pid_00_20240131T235959UTC.txt", std::nullopt},
        {"watch_pid1__20240131T235959UTC.txt", std::nullopt},
        {"watch_pid1_00_2024013T235959UTC.txt", std::nullopt},
        {"watch_pid1_00_20240131X235959UTC.txt", std::nullopt},
        {"watch_pid1_00_20240131T235959.txt", std::nullopt},
        {"watch_pid1_00_20240131T235959UTC-.txt", std::nullopt},
        {"watch_pidx_00_20240131T235959UTC.txt", std::nullopt},
        {"watch_pid1_00_20240131T235959UTC.txt/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseReportName(c.name), c.key);
    }
    // Oldest first: the stamp decides before the occurrence, the occurrence before the number.
    EXPECT_LT(*ParseReportName("watch_pid9_05_20240131T235959UTC.txt"),
              *ParseReportName("watch_pid1_00_20240201T000000UTC.txt"));
    EXPECT_LT(*ParseReportName("watch_pid1_02_20240131T235959UTC-3.txt"),
              *ParseReportName("watch_pid1_10_20240131T235959UTC.txt"));
}

}  // namespace
}  // namespace trevlin::watcher
