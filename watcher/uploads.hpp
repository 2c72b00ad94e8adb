// What a watch asks of the store its reports are copied to: a queue of files of the work
// directory that is worked off beside the checks. The store itself (the protocol, the keys, the
// network) lives behind UploadService, which the entry provides; the watch knows only this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {
class Directory;
}  // namespace trevlin::platform

namespace trevlin::watcher {

/// What each uploaded file is labelled with.
struct UploadLabels {
    /// The watched runtime's process id.
    std::int32_t Pid = 0;
    /// The expression of the trigger that fired.
    std::string Trigger;
};

/// The running queue of one watch. Enqueue and the questions are quick and never wait for the
/// store: uploads run on a thread of their own. The destructor ends a running attempt at once and
/// leaves what is still queued in the work directory, for the next watch there.
class Uploads {
public:
    virtual ~Uploads() = default;
    /// Queues the files name (a report just completed) and its companions in the work directory
    /// (regular files whose names start with name less ".txt" followed by "."). Logs, and leaves
    /// out, what cannot be queued.
    virtual void Enqueue(const std::string& name, const UploadLabels& labels) = 0;
    /// Returns whether the work directory's entry name still waits for its upload.
    [[nodiscard]] virtual bool IsQueued(std::string_view name) const = 0;
    /// Returns how many files wait for their upload.
    [[nodiscard]] virtual std::size_t Queued() const = 0;
    /// Waits until nothing is queued, most has passed, or stopRequested (asked often) says so;
    /// returns whether the queue is empty.
    virtual bool WaitUntilEmpty(std::chrono::seconds most,
                                const std::function<bool()>& stopRequested) = 0;
};

/// The settings of --upload and its companions, as the request holds them.
struct UploadRequest {
    /// s3://BUCKET[/PREFIX]; empty: no uploads.
    std::string Destination;
    /// The service's URL; empty: the public service of the region.
    std::string Endpoint;
    /// The region; empty: AWS_REGION, else us-east-1.
    std::string Region;
    bool PathStyle = false;

    bool operator==(const UploadRequest&) const = default;
};

/// The store uploads go to.
class UploadService {
public:
    virtual ~UploadService() = default;
    /// Checks everything that can be checked before a watch starts (the destination, the
    /// endpoint, the credentials); logs what the watch will do. Fails naming the reason.
    [[nodiscard]] virtual util::Result<void> Check(const UploadRequest& request) = 0;
    /// Starts the queue of a watch on workDir (held open by the caller while the result lives),
    /// resuming what an earlier watch there left queued. Fails as Check does.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Uploads>> Start(
        const UploadRequest& request, platform::Directory& workDir) = 0;
};

/// How long the end of a watch by its occurrence count or its runtime's end waits for the queue.
constexpr std::chrono::seconds UploadDrainLimit{60};

}  // namespace trevlin::watcher
