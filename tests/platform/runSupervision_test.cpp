// The deadlines of a run, replayed from timelines: what the group is sent and when, when reading
// ends, and how the run is said to have ended.
#include "platform/linux/runSupervision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevlin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = RunSupervision::Clock;

/// One thing that happens at a moment of a timeline (milliseconds after the start).
struct Step {
    // Wake brings no event of its own: it only lets time pass, so that deadlines due by then take
    // effect.
    enum Kind { Wake, Stop, Refused, LeaderEnds, OutputCloses } kind;
    int at;
};

/// What the supervision did: "term@<ms>", "kill@<ms>", "done@<ms>".
std::vector<std::string> replay(const std::vector<Step>& steps, RunSupervision& deadlines) {
    // Has to equal the start time the supervision was constructed with, or the step times and its
    // deadlines would not line up.
    const Clock::time_point start{};
    std::vector<std::string> done;
    bool outputOpen = true;
    // GroupSignal::None leaves no entry, so an event that sends nothing, such as a stop during the
    // terminate phase, does not show in the result.
    const auto note = [&done](GroupSignal signal, int at) {
        if (signal == GroupSignal::Terminate) {
            done.push_back("term@" + std::to_string(at));
        } else if (signal == GroupSignal::Kill) {
            done.push_back("kill@" + std::to_string(at));
        }
    };
    // Each step goes through the same order: the event, then the deadlines due at that moment,
    // then the check for the end. Steps must be listed by time; several may share a moment, as
    // with a kill, the leader's end and the closing of the output all at 8000.
    for (const Step& step : steps) {
        const auto now = start + std::chrono::milliseconds(step.at);
        switch (step.kind) {
            case Step::Stop:
                note(deadlines.StopRequested(1, now), step.at);
                break;
            case Step::Refused:
                note(deadlines.OutputRefused(now), step.at);
                break;
            case Step::LeaderEnds:
                deadlines.LeaderEnded(now);
                break;
            case Step::OutputCloses:
                outputOpen = false;
                break;
            case Step::Wake:
                break;
        }
        // Asked again until nothing is due, so that one late wake can deliver more than one
        // signal. The loop relies on Advance coming back to None once a signal has been handed
        // out.
        for (GroupSignal due; (due = deadlines.Advance(now)) != GroupSignal::None;) {
            note(due, step.at);
        }
        if (deadlines.Finished(now, outputOpen)) {
            // Finish can still return a kill for what is left of the group: with a terminate at
            // 3000, the leader gone at 3100 and the output closed at 3200, it gives kill@3200 just
            // before done@3200.
            note(deadlines.Finish(), step.at);
            done.push_back("done@" + std::to_string(step.at));
            // Steps after the end are not replayed. A timeline that never finishes has no done
            // entry, which makes the comparison fail.
            break;
        }
    }
    return done;
}

TEST(RunSupervision, Timelines) {
    // In order: time limit, grace after a stop, delay from terminate to kill, and drain after the
    // leader's end. Zero means something different by place: no time limit at all in the first, a
    // terminate at the first stop in the second, a kill in place of the terminate in the third.
    const RunLimits plain{0ms, 10000ms, 5000ms, 1000ms};
    const RunLimits limited{3000ms, 10000ms, 5000ms, 1000ms};
    const RunLimits noGrace{0ms, 0ms, 5000ms, 1000ms};
    const RunLimits killAtOnce{3000ms, 10000ms, 0ms, 1000ms};
    const struct {
        std::string name;
        RunLimits limits;
        // Many timelines wake one millisecond before a deadline and again on it, to pin the exact
        // moment: with the limit at 3000 and a delay of 5000, nothing is sent at 7999 and the kill
        // comes at 8000.
        std::vector<Step> steps;
        std::vector<std::string> done;
        // Follows what brought on the first signal. A refusal at 200 during a grace begun at 100
        // gives Cut, but one at 3100, after the limit's terminate at 3000, leaves TimedOut. Where
        // nothing was sent it is Ended.
        RunEnding ending;
        // True where the drain ran out before the output closed, such as a leader's end at 500
        // plus 1000 of drain, done at 1500.
        bool leftOpen;
    } cases[] = {
        {"ends by itself",
         plain,
         {{Step::LeaderEnds, 500}, {Step::OutputCloses, 600}},
         {"done@600"},
         RunEnding::Ended,
         false},
        {"descendants hold the output past the drain",
         plain,
         {{Step::LeaderEnds, 500}, {Step::Wake, 1400}, {Step::Wake, 1500}},
         {"done@1500"},
         RunEnding::Ended,
         true},
        {"time limit: terminate, then kill after the delay",
         limited,
         {{Step::Wake, 3000},
          {Step::Wake, 7999},
          {Step::Wake, 8000},
          {Step::LeaderEnds, 8001},
          {Step::OutputCloses, 8002}},
         {"term@3000", "kill@8000", "done@8002"},
         RunEnding::TimedOut,
         false},
        {"ends after the terminate: the rest of the group is killed at the end",
         limited,
         {{Step::Wake, 3000}, {Step::LeaderEnds, 3100}, {Step::OutputCloses, 3200}},
         {"term@3000", "kill@3200", "done@3200"},
         RunEnding::TimedOut,
         false},
        {"a group that holds its output after the terminate drains only after the kill",
         limited,
         {{Step::Wake, 3000},
          {Step::LeaderEnds, 3100},
          {Step::Wake, 4500},
          {Step::Wake, 8000},
          {Step::Wake, 8999},
          {Step::Wake, 9000}},
         {"term@3000", "kill@8000", "done@9000"},
         RunEnding::TimedOut,
         true},
        {"one stop: the grace, then terminate and kill",
         plain,
         {{Step::Stop, 100},
          {Step::Wake, 10099},
          {Step::Wake, 10100},
          {Step::Wake, 15100},
          {Step::LeaderEnds, 15101},
          {Step::OutputCloses, 15102}},
         {"term@10100", "kill@15100", "done@15102"},
         RunEnding::Stopped,
         false},
        {"a second stop ends it at once",
         plain,
         {{Step::Stop, 100},
          {Step::Stop, 200},
          {Step::Wake, 5200},
          {Step::LeaderEnds, 5300},
          {Step::OutputCloses, 5300}},
         {"term@200", "kill@5200", "done@5300"},
         RunEnding::Stopped,
         false},
        {"without a grace the first stop ends it at once",
         noGrace,
         {{Step::Stop, 100}, {Step::LeaderEnds, 150}, {Step::OutputCloses, 150}},
         {"term@100", "kill@150", "done@150"},
         RunEnding::Stopped,
         false},
        {"without a kill delay the limit kills at once",
         killAtOnce,
         {{Step::Wake, 3000}, {Step::LeaderEnds, 3001}, {Step::OutputCloses, 3002}},
         {"kill@3000", "done@3002"},
         RunEnding::TimedOut,
         false},
        {"a stop after the leader ended changes nothing",
         plain,
         {{Step::LeaderEnds, 100}, {Step::Stop, 200}, {Step::OutputCloses, 300}},
         {"done@300"},
         RunEnding::Ended,
         false},
        {"a stop while terminating changes nothing",
         limited,
         {{Step::Wake, 3000},
          {Step::Stop, 3100},
          {Step::Stop, 3200},
          {Step::Wake, 8000},
          {Step::LeaderEnds, 8000},
          {Step::OutputCloses, 8000}},
         {"term@3000", "kill@8000", "done@8000"},
         RunEnding::TimedOut,
         false},
        {"a sink that takes no more ends it at once, also during a grace",
         plain,
         {{Step::Stop, 100},
          {Step::Refused, 200},
          {Step::Refused, 300},
          {Step::Wake, 5199},
          {Step::Wake, 5200},
          {Step::LeaderEnds, 5300},
          {Step::OutputCloses, 5300}},
         {"term@200", "kill@5200", "done@5300"},
         RunEnding::Cut,
         false},
        {"a refusal while the time limit ends it keeps the time limit's ending",
         limited,
         {{Step::Wake, 3000},
          {Step::Refused, 3100},
          {Step::Wake, 8000},
          {Step::LeaderEnds, 8000},
          {Step::OutputCloses, 8000}},
         {"term@3000", "kill@8000", "done@8000"},
         RunEnding::TimedOut,
         false},
        {"a refusal after the leader ended sends nothing",
         plain,
         {{Step::LeaderEnds, 100}, {Step::Refused, 200}, {Step::OutputCloses, 300}},
         {"done@300"},
         RunEnding::Ended,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSupervision deadlines(c.limits, Clock::time_point{});
        // Comes first because the replay drives the supervision to its end; the ending and the
        // open output are read from that final state.
        EXPECT_EQ(replay(c.steps, deadlines), c.done);
        EXPECT_EQ(deadlines.Ending(), c.ending);
        EXPECT_EQ(deadlines.OutputLeftOpen(), c.leftOpen);
    }
}

TEST(RunSupervision, NextDeadlineIsTheEarliestThatStillMatters) {
    const Clock::time_point start{};
    RunSupervision deadlines(RunLimits{3000ms, 1000ms, 5000ms, 1000ms}, start);
    EXPECT_EQ(deadlines.NextDeadline(), start + 3000ms);
    (void)deadlines.StopRequested(1, start + 500ms);
    // 500 plus the grace of 1000, ahead of the limit at 3000.
    EXPECT_EQ(deadlines.NextDeadline(), start + 1500ms);  // the grace ends first
    EXPECT_EQ(deadlines.Advance(start + 1500ms), GroupSignal::Terminate);
    // 1500 plus the kill delay of 5000; the limit at 3000 no longer counts once the terminate is
    // out.
    EXPECT_EQ(deadlines.NextDeadline(), start + 6500ms);  // only the kill is left
    EXPECT_FALSE(deadlines.Listening());

    RunSupervision open(RunLimits{0ms, 1000ms, 5000ms, 1000ms}, start);
    // With no time limit and no stop there is nothing to wake up for, so a caller must cope with
    // an empty deadline.
    EXPECT_EQ(open.NextDeadline(), std::nullopt);
    open.LeaderEnded(start + 200ms);
    EXPECT_EQ(open.NextDeadline(), start + 1200ms);  // the drain
}

}  // namespace
}  // namespace trevlin::platform
