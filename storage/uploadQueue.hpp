// The queue of a watch's uploads: one small entry per file in a hidden directory of the work
// directory (QueueDirectoryName), worked off by one thread. The entries outlive the watch: the
// next watch on the same work directory resumes them.
//
// Threads: Enqueue, IsQueued, Queued and WaitUntilEmpty run on the watch's thread and only take
// a lock for a moment; the worker thread holds no lock while it reads a file or talks to the
// store. It logs itself (the logger keeps lines whole). The destructor ends a running attempt at
// once (libcurl is asked to stop within a fraction of a second) and waits for the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "storage/s3Client.hpp"
#include "watcher/uploads.hpp"

namespace trevlin::storage {

/// The hidden directory of the work directory that holds the queue.
constexpr std::string_view QueueDirectoryName = ".trevlin-uploads";

/// The first and the longest delay before a failed upload is tried again; each failure doubles it.
constexpr std::chrono::seconds FirstRetryDelay{1};
constexpr std::chrono::seconds LongestRetryDelay{300};

/// Returns the delay after one that was delay: FirstRetryDelay after none (zero), else twice
/// delay, never more than LongestRetryDelay.
[[nodiscard]] std::chrono::seconds NextRetryDelay(std::chrono::seconds delay);

/// Returns the text of a queue entry for labels, and reads one back; a label's characters outside
/// printable ASCII, and "%", are kept as %XX so the entry stays two lines and a header value.
[[nodiscard]] std::string FormatQueueEntry(const watcher::UploadLabels& labels);
[[nodiscard]] watcher::UploadLabels ParseQueueEntry(std::string_view text);

class UploadQueue final : public watcher::Uploads {
public:
    /// workDir is held open by the caller while the queue lives; host names the objects
    /// (PREFIX/HOST/NAME). Starts the worker, which first takes up the entries already queued.
    UploadQueue(S3Settings settings, platform::Directory& workDir, std::string host);
    ~UploadQueue() override;
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    void Enqueue(const std::string& name, const watcher::UploadLabels& labels) override;
    [[nodiscard]] bool IsQueued(std::string_view name) const override;
    [[nodiscard]] std::size_t Queued() const override;
    bool WaitUntilEmpty(std::chrono::seconds most,
                        const std::function<bool()>& stopRequested) override;

private:
    struct Pending {
        watcher::UploadLabels Labels;
        std::chrono::seconds Delay{0};
        std::chrono::steady_clock::time_point Due{};
        bool Warned = false;
        std::string LastRefusal;
    };
    /// Reads the entries an earlier watch left; called before the worker starts.
    void resume();
    /// Creates the queue's directory when it is missing; under the lock.
    util::Result<platform::Directory*> queueDirectory();
    void run();
    /// One attempt at name; returns the failure, absent on success.
    std::optional<UploadFailure> attempt(const std::string& name,
                                         const watcher::UploadLabels& labels, bool& gone);

    /// Before the client, which keeps a reference to it.
    std::atomic<bool> stop{false};
    S3Client client;
    platform::Directory& workDir;
    std::string host;
    std::unique_ptr<platform::Directory> queueDir;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Pending, std::less<>> pending;
    std::thread worker;
};

}  // namespace trevlin::storage
