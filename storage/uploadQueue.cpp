// The upload worker and its entries on disk.
#include "storage/uploadQueue.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/reportKeeper.hpp"

namespace trevlin::storage {
namespace {

namespace log = util::log;

/// The largest queue entry read back.
constexpr std::size_t maxEntryBytes = 4096;

// Makes text fit for one line of a queue entry or one header value. The percent sign is escaped
// too, so that unescaped can reverse it: "50%" followed by a newline becomes "50%25%0A".
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c < ' ' || c > '~' || c == '%') {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escaped. A percent sign without two hex digits after it is kept as it stands: in "%4G"
// the number ends after one digit, so the end check fails and all three characters stay.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (error == std::errc{} && end == text.data() + i + 3) {
                out += static_cast<char>(value);
                // Skips the two digits; the loop's own step skips the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

// Any delay below FirstRetryDelay, zero included, becomes FirstRetryDelay; after that each call
// doubles it until LongestRetryDelay caps it.
std::chrono::seconds NextRetryDelay(std::chrono::seconds delay) {
    if (delay < FirstRetryDelay) {
        return FirstRetryDelay;
    }
    return std::min(delay * 2, LongestRetryDelay);
}

// Escaping the trigger keeps it on its line, so a newline in it can't start a second "pid=" line
// when the entry is read back.
std::string FormatQueueEntry(const watcher::UploadLabels& labels) {
    return fmt::format("pid={}\ntrigger={}\n", labels.Pid, escaped(labels.Trigger));
}

// Reads what FormatQueueEntry wrote and never fails: unknown lines are passed over, and a pid that
// is not a whole positive number ("12x", "0") leaves the default label in place. An empty or
// damaged entry therefore still leads to an upload.
watcher::UploadLabels ParseQueueEntry(std::string_view text) {
    watcher::UploadLabels labels;
    for (const std::string& line : util::Split(text, "\n")) {
        const std::string_view entry = line;
        if (entry.starts_with("pid=")) {
            const std::string_view digits = entry.substr(4);
            std::int32_t pid = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            if (error == std::errc{} && end == digits.data() + digits.size() && pid > 0) {
                labels.Pid = pid;
            }
        } else if (entry.starts_with("trigger=")) {
            labels.Trigger = unescaped(entry.substr(8));
        }
    }
    return labels;
}

// The client keeps a reference to stop, so setting it also ends a request in progress. resume
// fills pending without the lock, which holds only because the worker starts after it.
UploadQueue::UploadQueue(S3Settings settings, platform::Directory& dir, std::string hostName)
    : client(std::move(settings), stop), workDir(dir), host(std::move(hostName)) {
    resume();
    worker = std::thread([this] { run(); });
}

UploadQueue::~UploadQueue() {
    {
        // Setting stop under the lock closes the gap between the worker's check of stop and its
        // wait; otherwise the notification could fall into that gap and join would block. Entries
        // still pending keep their files on disk for the next watch.
        const std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void UploadQueue::resume() {
    auto opened = workDir.OpenSubdirectory(QueueDirectoryName, false);
    if (!opened) {
        // A missing directory only means that nothing was left queued, so it goes unreported.
        if (opened.error().Errno != ENOENT) {
            log::Warn("Can't resume the uploads left queued: {}", opened.error());
        }
        return;
    }
    queueDir = std::move(*opened);
    auto names = queueDir->Names();
    if (!names) {
        log::Warn("Can't resume the uploads left queued: {}", names.error());
        return;
    }
    for (const std::string& name : *names) {
        auto file = queueDir->OpenForReading(name);
        if (!file) {
            log::Warn("Can't resume the upload of {}: {}", util::EscapeControls(name),
                      file.error());
            continue;
        }
        std::string text(maxEntryBytes, '\0');
        auto n = (*file)->Read(std::span<char>(text.data(), text.size()));
        (void)(*file)->Close();
        if (!n) {
            log::Warn("Can't resume the upload of {}: {}", util::EscapeControls(name), n.error());
            continue;
        }
        text.resize(*n);
        // An entry's file name is the name of the file to upload, and its content holds just the
        // labels. An entry that can't be read is skipped above without stopping the others.
        pending[name].Labels = ParseQueueEntry(text);
    }
    if (!pending.empty()) {
        log::Info("Resuming {} upload(s) left queued in {}/{}", pending.size(), workDir.Path(),
                  QueueDirectoryName);
    }
}

// Opens the directory on first need and keeps it for later calls. The caller must hold the mutex,
// and the returned pointer stays owned by queueDir.
util::Result<platform::Directory*> UploadQueue::queueDirectory() {
    if (!queueDir) {
        auto opened = workDir.OpenSubdirectory(QueueDirectoryName, true);
        if (!opened) {
            return tl::unexpected(opened.error());
        }
        queueDir = std::move(*opened);
    }
    return queueDir.get();
}

// Queues the report together with its companions, each as an upload of its own with the same
// labels. The work directory is listed before the lock is taken, so the worker is not held up by
// it. If the listing fails, the report itself is still queued.
void UploadQueue::Enqueue(const std::string& name, const watcher::UploadLabels& labels) {
    std::vector<std::string> files = {name};
    if (auto names = workDir.Names()) {
        for (const std::string& entry : *names) {
            if (watcher::IsCompanionOf(entry, name)) {
                const auto facts = workDir.Stat(entry);
                if (facts && facts->RegularFile) {
                    files.push_back(entry);
                }
            }
        }
    } else {
        log::Warn("Can't look for the companions of {}: {}", name, names.error());
    }
    {
        const std::lock_guard lock(mutex);
        auto dir = queueDirectory();
        for (const std::string& file : files) {
            // A file already queued keeps its labels, its due time and its grown delay.
            if (pending.contains(file)) {
                continue;
            }
            // Written first, so a file is queued only once its entry would outlive this watch.
            if (dir) {
                // An entry already on disk is left as it is, for example one that resume could not
                // read.
                if (!(*dir)->Stat(file)) {
                    auto entry = (*dir)->CreateNew(file, 0600);
                    auto written = entry.and_then([&](std::unique_ptr<platform::OutputFile>& out) {
                        return out->Write(FormatQueueEntry(labels)).and_then([&] {
                            return out->Close();
                        });
                    });
                    if (!written) {
                        log::Warn("The upload of {} is not kept for a later watch: {}", file,
                                  written.error());
                    }
                }
            } else {
                log::Warn("The upload of {} is not kept for a later watch: {}", file, dir.error());
            }
            // This happens even when the entry could not be written: the current watch still tries
            // the upload, and only the resumption by a later one is lost.
            pending[file].Labels = labels;
        }
    }
    wake.notify_all();
}

// A file stays pending while its attempt runs and between retries, so this turns false only after
// the upload succeeded or was dropped.
bool UploadQueue::IsQueued(std::string_view name) const {
    const std::lock_guard lock(mutex);
    return pending.find(name) != pending.end();
}

std::size_t UploadQueue::Queued() const {
    const std::lock_guard lock(mutex);
    return pending.size();
}

// Returns true once nothing is pending, at once if that is already so. stopRequested runs with the
// mutex held, so it must not call back into the queue. Returning false cancels nothing: the worker
// goes on until the destructor stops it.
bool UploadQueue::WaitUntilEmpty(std::chrono::seconds most,
                                 const std::function<bool()>& stopRequested) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    std::unique_lock lock(mutex);
    if (!pending.empty()) {
        log::Info("Waiting up to {} seconds for {} upload(s)", most.count(), pending.size());
        // What waits for a retry is tried at once: the watch is about to end.
        for (auto& [name, entry] : pending) {
            // Only the due time moves; the delay stays, so an upload that fails again waits for
            // its next, longer delay.
            entry.Due = std::chrono::steady_clock::now();
        }
        wake.notify_all();
    }
    while (!pending.empty()) {
        if (std::chrono::steady_clock::now() >= deadline || stopRequested()) {
            log::Warn("{} upload(s) left queued for the next watch on {}", pending.size(),
                      workDir.Path());
            return false;
        }
        // Short waits: a stop signal is not announced through this lock.
        wake.wait_for(lock, std::chrono::milliseconds(200));
    }
    return true;
}

// Makes one try at an upload, called without the lock since it can take long. Digests, size and
// body all come from the same open file. gone is set only when the file no longer exists, which
// tells run to give up; other failures lead to a retry or, after a stop, to the end of the worker.
std::optional<UploadFailure> UploadQueue::attempt(const std::string& name,
                                                  const watcher::UploadLabels& labels, bool& gone) {
    auto file = workDir.OpenForReading(name);
    if (!file) {
        gone = file.error().Errno == ENOENT;
        return UploadFailure{file.error().Message, false, false};
    }
    const auto facts = (*file)->Facts();
    if (!facts) {
        return UploadFailure{facts.error().Message, false, false};
    }
    auto digests = DigestFile(**file, facts->Size, stop);
    if (!digests) {
        // A stop also ends the digest early, and reading the flag here lets run tell that from a
        // read error.
        return UploadFailure{digests.error().Message, false, stop.load()};
    }
    const S3Settings& settings = client.Settings();
    const std::string key = ObjectKey(settings.Destination, host, name);
    // Header values can't carry line breaks, so the trigger travels in its escaped form.
    const std::vector<std::pair<std::string, std::string>> metadata = {
        {"x-amz-meta-trevlin-pid", std::to_string(labels.Pid)},
        {"x-amz-meta-trevlin-trigger", escaped(labels.Trigger)},
        {"x-amz-meta-trevlin-sha256", digests->Whole},
    };
    if (auto failed = client.PutFile(key, **file, facts->Size, *digests, metadata)) {
        return failed;
    }
    log::Info("Uploaded {}/{} to {} ({} bytes)", workDir.Path(), name,
              ObjectName(settings.Destination.Bucket, key), facts->Size);
    return std::nullopt;
}

// The worker's loop. It holds the lock except while waiting and during attempt, and picks the
// entry due earliest, so one failing file does not keep the others back. After every wait it
// chooses again, since entries may have been added or made due meanwhile.
void UploadQueue::run() {
    std::unique_lock lock(mutex);
    while (!stop) {
        auto next = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (next == pending.end() || it->second.Due < next->second.Due) {
                next = it;
            }
        }
        if (next == pending.end()) {
            wake.wait(lock);
            continue;
        }
        if (next->second.Due > std::chrono::steady_clock::now()) {
            wake.wait_until(lock, next->second.Due);
            continue;
        }
        // Copies, because the entry must not be read once the lock is released.
        const std::string name = next->first;
        const watcher::UploadLabels labels = next->second.Labels;
        lock.unlock();
        bool gone = false;
        const auto failure = attempt(name, labels, gone);
        lock.lock();
        const auto it = pending.find(name);
        if (it == pending.end()) {
            continue;
        }
        // Leaves the entry in pending and on disk, with no failure counted, so that the next watch
        // resumes it.
        if (failure && failure->Stopped) {
            break;
        }
        if (!failure || gone) {
            if (gone) {
                log::Warn("The upload of {}/{} is dropped: {}", workDir.Path(), name,
                          failure->Text);
            }
            if (queueDir) {
                // A missing entry is normal here, since writing it may have failed in Enqueue. If
                // one can't be removed, the next watch finds it and tries the file again.
                if (auto removed = queueDir->Remove(name);
                    !removed && removed.error().Errno != ENOENT) {
                    log::Warn("{}", removed.error());
                }
            }
            pending.erase(it);
            // Wakes WaitUntilEmpty, which may be waiting for this last entry.
            wake.notify_all();
            continue;
        }
        Pending& entry = it->second;
        // Logs a refusal again only when its text changes, so a store that keeps giving the same
        // answer does not fill the log at each retry.
        if (failure->Refused && failure->Text != entry.LastRefusal) {
            log::Error("Upload of {}/{} refused: {}", workDir.Path(), name, failure->Text);
            entry.LastRefusal = failure->Text;
        }
        entry.Delay = NextRetryDelay(entry.Delay);
        // The delay counts from the end of the attempt, so a slow failure still gets its full
        // pause.
        entry.Due = std::chrono::steady_clock::now() + entry.Delay;
        if (!entry.Warned) {
            log::Warn(
                "Upload of {}/{} failed: {}; retrying with a growing delay from {} s up to "
                "{} min",
                workDir.Path(), name, failure->Text, FirstRetryDelay.count(),
                LongestRetryDelay.count() / 60);
            entry.Warned = true;
        }
    }
}

}  // namespace trevlin::storage
