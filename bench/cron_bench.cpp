// Next-fire-time cost of cron schedules, from the cheapest (every second) to the furthest search
// (the 29th of February after a century year) and a schedule that matches no date.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/cron.hpp"

namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
// 2024-05-03 09:00:00 UTC (a Friday) and 2096-03-01 00:00:00 UTC.
constexpr std::int64_t friday = 1'714'726'800 * nanosPerSecond;
constexpr std::int64_t after2096 = 4'012'934'400 * nanosPerSecond;

void nextFireTime(benchmark::State& state, const char* expression, std::int64_t after) {
    const auto schedule = trevlin::util::ParseCron(expression);
    if (!schedule) {
        state.SkipWithError(schedule.error().Message.c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(trevlin::util::NextFireTime(*schedule, after));
    }
}

void parse(benchmark::State& state, const char* expression) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(trevlin::util::ParseCron(expression));
    }
}

}  // namespace

BENCHMARK_CAPTURE(nextFireTime, everySecond, "* * * * * ?", friday);
BENCHMARK_CAPTURE(nextFireTime, dailyNoon, "0 0 12 * * ?", friday);
BENCHMARK_CAPTURE(nextFireTime, weekdays, "0 0 9 ? * Mon-Fri", friday);
BENCHMARK_CAPTURE(nextFireTime, yearEnd, "59 59 23 31 Dec ?", friday);
BENCHMARK_CAPTURE(nextFireTime, leapDayAfter2096, "0 0 0 29 Feb ?", after2096);
BENCHMARK_CAPTURE(nextFireTime, noDate, "0 0 0 30 2 ?", friday);
BENCHMARK_CAPTURE(parse, sixFields, "0/15 0-59 0/1 1-31 Jan-Dec ?");

BENCHMARK_MAIN();
