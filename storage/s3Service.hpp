// The S3 store as the watch's upload service: the settings of --upload resolved (destination,
// region, endpoint, credentials) and the queue of each watch started on them.
#pragma once

#include <memory>
#include <string>

#include "platform/fileView.hpp"
#include "platform/host.hpp"
#include "storage/credentials.hpp"
#include "storage/s3Client.hpp"
#include "watcher/uploads.hpp"

namespace trevlin::storage {

/// Returns the settings of request: the destination (ParseDestination), the region (the
/// request's, else AWS_REGION, else us-east-1), the endpoint (ChooseEndpoint), the credentials
/// (FindCredentials) and AWS_CA_BUNDLE. Fails with the first reason.
[[nodiscard]] util::Result<S3Settings> ResolveSettings(const watcher::UploadRequest& request,
                                                       const EnvironmentLookup& environment,
                                                       const platform::FileView& files);

class S3UploadService final : public watcher::UploadService {
public:
    /// The facilities must outlive the service.
    S3UploadService(EnvironmentLookup environment, const platform::FileView& files,
                    platform::Host& host);

    /// Resolves the settings and logs where uploads go, with a warning for an http:// endpoint.
    [[nodiscard]] util::Result<void> Check(const watcher::UploadRequest& request) override;
    [[nodiscard]] util::Result<std::unique_ptr<watcher::Uploads>> Start(
        const watcher::UploadRequest& request, platform::Directory& workDir) override;

private:
    EnvironmentLookup environment;
    const platform::FileView& files;
    platform::Host& host;
};

}  // namespace trevlin::storage
