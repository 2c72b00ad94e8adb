// Writing the metrics file of a watch.
#include "watcher/metricsFile.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/evidence.hpp"

namespace trevlin::watcher {
namespace {

namespace log = util::log;
using util::MetricFamily;
using util::MetricSample;

/// Readable by the collector, which runs as a user of its own.
constexpr unsigned fileMode = 0644;

// Keeps a file of the watch's metrics up to date for a collector to read. Open proves that the
// directory can be written and hands it to the object. From then on Checked and Ended both go
// through write, which has WatchFamilies turn the tally and the triggers' last readings into
// metric families, formats them and passes the text to Replace. Replace fills a temporary file and
// renames it over the old one. A failed write is logged and dropped, so it does not stop the
// watch, and the next check tries again.
MetricFamily single(std::string name, std::string help, std::string type, double value) {
    return MetricFamily{
        std::move(name), std::move(help), std::move(type), {MetricSample{{}, value}}};
}

/// The name each write's text goes into first: hidden, and passed by a collector of "*.prom".
std::string temporaryName(const std::string& name) { return "." + name + ".tmp"; }

}  // namespace

// Reads the number a value starts with and ignores what follows, so "93.4%" gives 93.4. A value
// that starts with neither a digit nor a minus has no figure.
std::optional<double> FigureOf(const triggers::Reading& reading) {
    const std::string_view value = reading.Value;
    // from_chars would also take "inf" and "nan", which no kind writes as a figure.
    if (value.empty() ||
        !(std::isdigit(static_cast<unsigned char>(value.front())) || value.front() == '-')) {
        return std::nullopt;
    }
    double figure = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), figure);
    // A lone "-" passes the test above but holds no number, and ends here.
    if (error != std::errc() || end == value.data()) {
        return std::nullopt;
    }
    return figure;
}

// Builds the whole content anew at each call and keeps no state. The order of the families is
// fixed; the last two appear only if scope asks for them.
std::vector<MetricFamily> WatchFamilies(
    const WatchTally& tally, const std::vector<std::unique_ptr<triggers::Trigger>>& triggers,
    const MetricsScope& scope, bool up) {
    std::vector<MetricFamily> families;
    families.push_back(
        single("trevlin_up", "1 while the watch runs, 0 once it has ended.", "gauge", up ? 1 : 0));
    families.push_back(single("trevlin_watched_pid",
                              "The process id of the watched runtime; 0 while a followed runtime "
                              "is waited for.",
                              "gauge", tally.Pid));
    MetricFamily values{"trevlin_check_value",
                        "Each trigger's figure at its last check, in the unit of its limit "
                        "(percent, count, MiB); kinds without a figure (time, cron, script) have "
                        "none.",
                        "gauge",
                        {}};
    MetricFamily firings{"trevlin_firings_total", "The actions each trigger ran.", "counter", {}};
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const triggers::Trigger& trigger = *triggers[i];
        const std::string expression = trigger.ToArg();
        // While no runtime is watched, what the triggers last read is of a process that is gone.
        if (tally.Pid != 0) {
            // A trigger without a reading or without a figure gets no sample, rather than a 0 that
            // would look like a measurement.
            if (const auto reading = trigger.LastReading()) {
                if (const auto figure = FigureOf(*reading)) {
                    values.Samples.push_back(MetricSample{
                        {{"trigger", expression}, {"kind", TriggerName(trigger)}}, *figure});
                }
            }
        }
        // FiringsOf is matched to the triggers by position. It may be shorter, as in a tally just
        // created, and the missing counts are 0, so each trigger has its sample from the first
        // write on.
        const std::int64_t fired = i < tally.FiringsOf.size() ? tally.FiringsOf[i] : 0;
        firings.Samples.push_back(
            MetricSample{{{"trigger", expression}}, static_cast<double>(fired)});
    }
    families.push_back(std::move(values));
    families.push_back(std::move(firings));
    families.push_back(single("trevlin_checks_total",
                              "The checks at which the triggers were asked.", "counter",
                              static_cast<double>(tally.Checks)));
    families.push_back(single("trevlin_actions_failed_total",
                              "The actions that did not end with exit status 0 (could not start, "
                              "failed, timed out or were stopped).",
                              "counter", static_cast<double>(tally.ActionsFailed)));
    double last = 0;
    if (tally.LastFiring) {
        // A duration of double keeps the fraction: 1.5 s after the epoch is written as 1.5, not 1.
        last = std::chrono::duration<double>(tally.LastFiring->time_since_epoch()).count();
    }
    families.push_back(single("trevlin_last_firing_timestamp_seconds",
                              "When the last action ran, in seconds since the epoch; 0 before "
                              "the first.",
                              "gauge", last));
    if (scope.Follow) {
        families.push_back(single("trevlin_runtime_restarts_total",
                                  "The processes of the followed runtime watched after the first.",
                                  "counter", static_cast<double>(tally.Restarts)));
    }
    // An empty function means that no upload queue is counted, and the family is left out.
    // Otherwise it is called at every write.
    if (scope.UploadsQueued) {
        families.push_back(single("trevlin_uploads_queued",
                                  "The files waiting in the upload queue.", "gauge",
                                  static_cast<double>(scope.UploadsQueued())));
    }
    return families;
}

// Splits path into directory and file name, opens the directory and tries a temporary file in it.
// Any failure is returned with the reason and its Errno, and no object is made.
util::Result<std::unique_ptr<MetricsFile>> MetricsFile::Open(platform::Files& files,
                                                             const std::string& path,
                                                             MetricsScope scope) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "out/w.prom" gives "out" and "w.prom"; a bare "w.prom" gives "."; "/w.prom" leaves the
    // directory empty, which the next test turns into "/".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) {
        dir = "/";
    }
    // A path that ends in a slash leaves an empty name; "." and ".." are directories, which no
    // file can be renamed over.
    if (name.empty() || name == "." || name == "..") {
        return util::Fail(fmt::format("the metrics file {} names no file",
                                      util::Quote(util::EscapeControls(path))));
    }
    const std::string shown = util::Quote(util::EscapeControls(path));
    auto opened = files.OpenDirectory(dir);
    if (!opened) {
        // The opening's own message would call the directory the work directory.
        const int reason = opened.error().Errno;
        const std::string why =
            reason != 0 ? util::SystemError("opening its directory",
                                            util::Quote(util::EscapeControls(dir)), reason)
                              .Message
                        : opened.error().Message;
        return util::Fail(fmt::format("the metrics file {} cannot be written: {}", shown, why),
                          reason);
    }
    // Found out now rather than at the first check, and before a daemon copy is launched: a file
    // made and removed the way each write makes its temporary file.
    auto probe = (*opened)->CreateNew(temporaryName(name), fileMode);
    if (!probe) {
        return util::Fail(
            fmt::format("the metrics file {} cannot be written: {}", shown, probe.error()),
            probe.error().Errno);
    }
    const std::string probeName = (*probe)->Path().substr((*opened)->Path().size() + 1);
    (void)(*probe)->Close();
    // A probe that cannot be removed fails the opening too, since each later write has to move its
    // temporary file away.
    if (auto removed = (*opened)->Remove(probeName); !removed) {
        return util::Fail(
            fmt::format("the metrics file {} cannot be written: {}", shown, removed.error()),
            removed.error().Errno);
    }
    return std::unique_ptr<MetricsFile>(
        new MetricsFile(std::move(*opened), name, std::move(scope)));
}

MetricsFile::MetricsFile(std::unique_ptr<platform::Directory> opened, std::string fileName,
                         MetricsScope metricsScope)
    : directory(std::move(opened)), name(std::move(fileName)), scope(std::move(metricsScope)) {}

// Replaces the counter given in the scope, if there was one. WatchFamilies calls queued during
// each write, so whatever it refers to must live as long as the writes go on.
void MetricsFile::CountUploadsWith(std::function<std::size_t()> queued) {
    scope.UploadsQueued = std::move(queued);
}

void MetricsFile::Checked(const WatchTally& tally,
                          const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) {
    write(tally, triggers, true);
}

void MetricsFile::Ended(const WatchTally& tally,
                        const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) {
    // The last write leaves the file in place with trevlin_up at 0, so a reader can tell a watch
    // that ended from a running one.
    write(tally, triggers, false);
}

void MetricsFile::write(const WatchTally& tally,
                        const std::vector<std::unique_ptr<triggers::Trigger>>& triggers, bool up) {
    const auto written = Replace(util::FormatExposition(WatchFamilies(tally, triggers, scope, up)));
    if (written) {
        // Forgotten after a success, so that the same problem is logged again if it comes back
        // later.
        lastProblem.clear();
        return;
    }
    // Said once: a full disk would otherwise fill the log too, at every check.
    if (written.error().Message != lastProblem) {
        log::Warn("Can't write the metrics file: {}", written.error());
        lastProblem = written.error().Message;
    }
}

// Readers open the file under its final name, and a rename within one directory swaps it in a
// single step: they see the old text or the new, never half of it.
util::Result<void> MetricsFile::Replace(const std::string& text) {
    auto created = directory->CreateNew(temporaryName(name), fileMode);
    if (!created) {
        return tl::unexpected(created.error());
    }
    std::unique_ptr<platform::OutputFile> file = std::move(*created);
    // Rename and Remove take a name within the directory, so the directory's path and one
    // separator are cut off.
    const std::string temporary = file->Path().substr(directory->Path().size() + 1);
    // No fsync: the file is rewritten at the next check anyway, and a sync at every check would
    // cost the disk more than a lost figure costs the reader.
    auto done = file->SetMode(fileMode)
                    .and_then([&] { return file->Write(text); })
                    .and_then([&] { return file->Close(); })
                    .and_then([&] { return directory->Rename(temporary, name); });
    // The chain stops at its first failure. If SetMode or Write failed, Close has not run yet, so
    // it is called here before the temporary file is removed.
    if (!done) {
        (void)file->Close();
        // A failed removal is only a debug line; the caller gets the error that stopped the write,
        // which is the one that matters.
        if (auto removed = directory->Remove(temporary); !removed) {
            log::Debug("{}", removed.error());
        }
        return done;
    }
    return {};
}

}  // namespace trevlin::watcher
