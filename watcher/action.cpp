// Running the action with its output streamed into its report file.
#include "watcher/action.hpp"

#include <fmt/format.h>

#include "platform/commandRunner.hpp"
#include "platform/files.hpp"
#include "util/byteSize.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::watcher {
namespace {

constexpr unsigned reportPermissions = 0600;

/// Passes output on and remembers whether it stopped at the start of a line.
class LineTracker final : public platform::OutputSink {
public:
    explicit LineTracker(platform::OutputSink& sink) : next(sink) {}
    void Write(std::string_view bytes) override {
        next.Write(bytes);
        atLineStart = bytes.back() == '\n';
    }
    [[nodiscard]] bool AtLineStart() const { return atLineStart; }

private:
    platform::OutputSink& next;
    bool atLineStart = true;
};

/// Writes output into the report file; after the first failed write it logs once and drops the
/// rest, so a full disk costs one error line, not one per piece. A null file drops everything.
class ReportSink final : public platform::OutputSink {
public:
    ReportSink(platform::OutputFile* file, std::string path)
        : target(file), reportPath(std::move(path)) {}
    void Write(std::string_view bytes) override {
        if (target == nullptr) {
            return;
        }
        if (auto written = target->Write(bytes); !written) {
            util::log::Error("Error written action output to file {}, {}", reportPath,
                             written.error());
            target = nullptr;
            failed = true;
        }
    }
    /// True once a write has failed.
    [[nodiscard]] bool Failed() const { return failed; }

private:
    bool failed = false;
    platform::OutputFile* target;
    std::string reportPath;
};

/// How much output passes between two measurements of the free space.
constexpr std::uint64_t freeSpaceStep = 8 * 1024 * 1024;

/// Passes on at most a bound of output and measures the free space every freeSpaceStep bytes;
/// once either says no, drops the rest and asks the runner to end the program.
class BoundedSink final : public platform::OutputSink {
public:
    BoundedSink(platform::OutputSink& sink, std::uint64_t maxOutput, std::uint64_t minFree,
                std::function<util::Result<std::uint64_t>()> freeBytes)
        : next(sink), bound(maxOutput), minimum(minFree), measure(std::move(freeBytes)) {}
    void Write(std::string_view bytes) override {
        if (cut != OutputCut::None) {
            return;
        }
        if (bound > 0 && bytes.size() > bound - written) {
            bytes = bytes.substr(0, static_cast<std::size_t>(bound - written));
            cut = OutputCut::Bound;
        }
        if (!bytes.empty()) {
            next.Write(bytes);
            written += bytes.size();
        }
        if (cut == OutputCut::None && minimum > 0 && written >= nextMeasure) {
            nextMeasure = written + freeSpaceStep;
            if (const auto free = measure(); !free) {
                // Not known is not full: the check before the action already held on that.
                if (!measureFailed) {
                    util::log::Warn("The free space cannot be measured while the action writes: {}",
                                    free.error());
                }
                measureFailed = true;
            } else if (*free < minimum) {
                cut = OutputCut::FreeSpace;
            }
        }
    }
    [[nodiscard]] bool WantsEnd() const override { return cut != OutputCut::None; }
    [[nodiscard]] OutputCut Cut() const { return cut; }

private:
    platform::OutputSink& next;
    std::uint64_t bound;
    std::uint64_t minimum;
    std::function<util::Result<std::uint64_t>()> measure;
    std::uint64_t written = 0;
    std::uint64_t nextMeasure = freeSpaceStep;
    bool measureFailed = false;
    OutputCut cut = OutputCut::None;
};

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

Action::Action(platform::CommandRunner& commandRunner, platform::Files& fileSystem)
    : runner(commandRunner), files(fileSystem) {}

std::string FormatProcessReport(const processlocator::VarnProcess& p) {
    // The texts come from another user's process and files: one line stays one field.
    // Built by appending: g++ 12 at -O3 takes `"literal" + std::string` for an overlapping copy
    // (a false -Wrestrict).
    std::string out = "+ VARN PROCESS ";
    out += repeat("-=", 44);
    out += "-\n";
    out += fmt::format("process_id={}\n", p.Pid);
    out += fmt::format("varn_home={}\n", util::EscapeControls(p.VarnHome));
    out += fmt::format("varn_version={}\n", util::EscapeControls(p.VarnVersion));
    out += fmt::format("java_exec={}\n", util::EscapeControls(p.JavaExec));
    out += fmt::format("java_home={}\n", util::EscapeControls(p.JavaHome));
    out += fmt::format("java_sdkhome={}\n", util::EscapeControls(p.JavaSdkHome));
    out += fmt::format("java_version={}\n", util::EscapeControls(p.JavaVersion));
    out += fmt::format("num_apps={}\n", p.AppsCount);
    out += fmt::format("user_owner={}\n", util::EscapeControls(p.Owner));
    out += fmt::format("current_user={}\n", util::EscapeControls(p.CurrentUser));
    out += fmt::format("total_mem={}\n", p.TotalMem);
    out += fmt::format("total_cpu={}\n", p.CPUsCount);
    out += fmt::format("mem_reserved={}\n", p.MemoryReserved);
    out += fmt::format("mem_virtual={}\n", p.MemoryVirtual);
    out += '+';
    out += repeat("-=", 51);
    out += "-+\n";
    out += "\n";
    return out;
}

void Action::SetCommandLine(std::string_view text, std::string_view pid, std::string_view workDir) {
    textAsWritten = std::string(text);
    Script = util::ReplacePlaceholders(text, pid, workDir);
    words = util::SplitAndFillPlaceholders(text, pid, workDir);
}

platform::RunRequest Action::request() const {
    return words.empty() ? platform::RequestForCommandLine(Script)
                         : platform::RunRequest{words.front(), words};
}

util::Result<void> Action::CheckBeforeStart() const {
    if (auto usable = files.CheckWritableDirectory(WorkDir); !usable) {
        return tl::unexpected(usable.error());
    }
    if (auto found = runner.FindProgramAs(request().Program, RunAs); !found) {
        return util::Fail(fmt::format("the action `{}` cannot run: {}", Script, found.error()),
                          found.error().Errno);
    }
    return {};
}

util::Result<std::unique_ptr<platform::Directory>> Action::OpenWorkDir() const {
    return files.OpenDirectory(WorkDir);
}

util::Result<std::uint64_t> Action::FreeBytes() const {
    return Dir != nullptr ? Dir->FreeBytes() : files.FreeBytes(WorkDir);
}

ActionRun Action::Run(platform::OutputSink& sink,
                      std::vector<platform::EnvironmentVariable> environment) {
    platform::RunRequest request = this->request();
    request.Environment = std::move(environment);
    request.MountNamespaceOf = ProgramMountNamespace(VarnProcess);
    request.TimeLimit = TimeLimit;
    request.Stop = Stop;
    request.AsUser = RunAs;
    LineTracker tracked(sink);
    BoundedSink bounded(tracked, MaxOutput, MinFreeBytes, [this] { return FreeBytes(); });
    request.Sink = &bounded;
    const platform::RunOutcome outcome = runner.Run(request);
    if (outcome.OutputLeftOpen) {
        util::log::Debug(
            "Action `{}` has ended, but processes it started still hold its output "
            "open: they are left running and their further output is not read",
            Script);
    }
    if (outcome.Ending == platform::RunEnding::TimedOut) {
        util::log::Warn("Action `{}` reached its time limit of {} seconds and was stopped", Script,
                        TimeLimit.count());
    } else if (outcome.Ending == platform::RunEnding::Stopped) {
        util::log::Warn("Action `{}` was stopped: the watch was asked to stop", Script);
    }
    // A cut stands also when the program ended by itself before the stop reached it: what it
    // wrote did not all arrive.
    const OutputCut cut = bounded.Cut();
    if (cut == OutputCut::Bound) {
        util::log::Warn("Action `{}` wrote more than --max-report {}: it was stopped", Script,
                        util::FormatByteSize(MaxOutput));
    } else if (cut == OutputCut::FreeSpace) {
        util::log::Warn("Action `{}` was stopped: free space in {} below --min-free", Script,
                        WorkDir);
    }
    const std::string end =
        cut != OutputCut::None ? CutLine(cut, MaxOutput) : EndLine(outcome.Ending, TimeLimit);
    if (!end.empty()) {
        if (!tracked.AtLineStart()) {
            sink.Write("\n");
        }
        sink.Write(end);
    }
    ActionRun run;
    run.Ending = outcome.Ending;
    run.AtLineStart = tracked.AtLineStart() || !end.empty();
    if (cut == OutputCut::Bound) {
        run.Ran = util::Fail(fmt::format("output cut at {}", util::FormatByteSize(MaxOutput)));
    } else if (cut == OutputCut::FreeSpace) {
        run.Ran = util::Fail("output cut: free space below --min-free");
    } else if (outcome.Failure) {
        run.Ran = tl::unexpected(*outcome.Failure);
    }
    return run;
}

ActionReport Action::RunIntoReport(const std::string& name, const WatchContext& context,
                                   const std::string& trigger,
                                   const std::function<std::string(const ActionRun&)>& closing,
                                   const RunSeries& series) {
    ActionReport report;
    // "/" is already the directory separator here, so the path needs no further rewriting.
    report.Path = WorkDir + "/" + name;
    // The name is predictable and the work directory may be shared with other users: the report
    // only ever goes into a file created here and now, under the next free name when this one is
    // taken (by a report of another watch, or by anything planted there).
    auto created = Dir != nullptr ? Dir->CreateNew(name, reportPermissions)
                                  : files.CreateNew(report.Path, reportPermissions);
    platform::OutputFile* target = nullptr;
    ActionFiring firing{trigger, std::nullopt};
    if (!created) {
        util::log::Error("Error opening file {}, {}", report.Path, created.error());
    } else {
        report.Path = (*created)->Path();
        report.Name = report.Path.substr(report.Path.find_last_of('/') + 1);
        if (auto facts = (*created)->Facts()) {
            report.File = *facts;
        } else {
            util::log::Debug("{}", facts.error());
        }
        firing.Report = files.AbsoluteDir(report.Path);
        target = created->get();
        if (VarnProcess != nullptr) {
            if (auto written = target->Write(FormatProcessReport(*VarnProcess)); !written) {
                util::log::Error("Error written varn process to file {}, {}", report.Path,
                                 written.error());
                target = nullptr;
            }
        }
    }
    // The action runs also without a report: what it does besides printing is what it is for.
    ReportSink sink(target, report.Path);
    report.Run = runSeries(sink, context, firing, series, report.RunsDone);
    if (closing) {
        if (const std::string text = closing(report.Run); !text.empty()) {
            if (!report.Run.AtLineStart) {
                sink.Write("\n");
            }
            sink.Write(text);
        }
    }
    report.Written = target != nullptr && !sink.Failed();
    if (created) {
        // Some file systems report a failed write only at closing: the report is then as
        // incomplete as after a failed write, and said so the same way, once.
        auto closed = (*created)->Close();
        if (!closed && report.Written) {
            util::log::Error("Error written action output to file {}, {}", report.Path,
                             closed.error());
            report.Written = false;
        }
    }
    return report;
}

ActionRun Action::runSeries(platform::OutputSink& sink, const WatchContext& context,
                            ActionFiring firing, const RunSeries& series, std::int64_t& done) {
    const std::int64_t runs = series.Runs > 1 && series.Clock != nullptr ? series.Runs : 1;
    ActionRun last;
    std::vector<std::string> failed;
    done = 0;
    for (std::int64_t k = 1; k <= runs; ++k) {
        // A stop during the gap ends the series as a stop during a run does: what was taken
        // stays in the report, nothing more starts.
        if (k > 1 && (!series.Gap || !series.Gap())) {
            break;
        }
        if (runs > 1) {
            if (!last.AtLineStart) {
                sink.Write("\n");
            }
            sink.Write(RunHeader(k, runs, series.Clock->Now()));
        }
        firing.Run = k;
        last = Run(sink, ContextEnvironment(context, firing));
        done = k;
        if (!last.Ran) {
            failed.push_back(fmt::format("run {} of {}: {}", k, runs, last.Ran.error().Message));
        }
        if (last.Ending == platform::RunEnding::Stopped) {
            break;
        }
    }
    if (runs == 1) {
        return last;
    }
    if (done < runs) {
        failed.push_back(done + 1 == runs ? fmt::format("run {} of {} not started", runs, runs)
                                          : fmt::format("runs {} to {} of {} not started", done + 1,
                                                        runs, runs));
    }
    ActionRun summary;
    summary.Ending = last.Ending;
    summary.AtLineStart = last.AtLineStart;
    if (!failed.empty()) {
        std::string text;
        for (const auto& one : failed) {
            if (!text.empty()) {
                text += "; ";
            }
            text += one;
        }
        summary.Ran = util::Fail(text);
    }
    return summary;
}

std::string RunHeader(std::int64_t number, std::int64_t runs,
                      std::chrono::system_clock::time_point at) {
    return fmt::format("[trevlin] Run {} of {} at {} UTC\n", number, runs,
                       util::FormatUTCDateTime(at));
}

std::string EndLine(platform::RunEnding ending, std::chrono::seconds timeLimit) {
    switch (ending) {
        case platform::RunEnding::Stopped:
            return "[trevlin] The action was stopped: the watch was asked to stop.\n";
        case platform::RunEnding::TimedOut:
            return fmt::format(
                "[trevlin] The action was stopped: its time limit of {} seconds was reached.\n",
                timeLimit.count());
        default:
            return {};
    }
}

std::string CutLine(OutputCut cut, std::uint64_t maxOutput) {
    switch (cut) {
        case OutputCut::Bound:
            return fmt::format("[trevlin] Output cut at {}: the action was stopped\n",
                               util::FormatByteSize(maxOutput));
        case OutputCut::FreeSpace:
            return "[trevlin] Output cut: free space below --min-free\n";
        case OutputCut::None:
            break;
    }
    return {};
}

std::string Action::ToArg() const {
    if (words.empty() || util::SplitWhitespace(Script) == words) {
        return Script;
    }
    return textAsWritten;
}

}  // namespace trevlin::watcher
