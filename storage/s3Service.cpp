// Resolving --upload and starting a watch's queue.
#include "storage/s3Service.hpp"

#include <fmt/format.h>

#include "storage/uploadQueue.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::storage {

// Settles the region before the endpoint, because ChooseEndpoint takes both the region and the
// bucket. The first failure ends the call, so a bad destination is reported even when the
// credentials are missing too.
util::Result<S3Settings> ResolveSettings(const watcher::UploadRequest& request,
                                         const EnvironmentLookup& environment,
                                         const platform::FileView& files) {
    S3Settings settings;
    auto destination = ParseDestination(request.Destination);
    if (!destination) {
        return util::Fail(fmt::format("--upload: {}", destination.error()));
    }
    settings.Destination = std::move(*destination);
    settings.Region = request.Region;
    if (settings.Region.empty()) {
        // An unset variable and one set to nothing both end up empty here, so an empty AWS_REGION
        // falls through to the default below.
        settings.Region = environment("AWS_REGION").value_or("");
    }
    if (settings.Region.empty()) {
        settings.Region = "us-east-1";
    }
    // The region goes into a host name and the signature's scope.
    for (const char c : settings.Region) {
        // Only lower-case ASCII letters, digits and hyphens pass: "eu-west-1" does, "EU-West-1"
        // fails at its first letter. The rejected text may hold control characters, so the message
        // escapes it before quoting.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return util::Fail(fmt::format("the region {} is no region name",
                                          util::Quote(util::EscapeControls(settings.Region))));
        }
    }
    auto endpoint = ChooseEndpoint(request.Endpoint, settings.Region, settings.Destination.Bucket,
                                   request.PathStyle);
    if (!endpoint) {
        return util::Fail(fmt::format("--upload-endpoint: {}", endpoint.error()));
    }
    settings.Endpoint = std::move(*endpoint);
    auto keys = FindCredentials(environment, files);
    if (!keys) {
        return util::Fail(fmt::format("--upload needs credentials: {}", keys.error()));
    }
    settings.Keys = std::move(*keys);
    settings.CABundle = environment("AWS_CA_BUNDLE").value_or("");
    return settings;
}

S3UploadService::S3UploadService(EnvironmentLookup lookup, const platform::FileView& fileView,
                                 platform::Host& machine)
    : environment(std::move(lookup)), files(fileView), host(machine) {}

// Resolves through the same function as Start but keeps nothing of the result. Start resolves
// afresh, so it can still fail after a successful Check, for example when the environment has
// changed in between.
util::Result<void> S3UploadService::Check(const watcher::UploadRequest& request) {
    auto settings = ResolveSettings(request, environment, files);
    if (!settings) {
        return tl::unexpected(settings.error());
    }
    const S3Endpoint& endpoint = settings->Endpoint;
    util::log::Info("  Upload reports to {} through {}://{}{} ({} style, region {})",
                    request.Destination, endpoint.Scheme, endpoint.Host,
                    endpoint.Port.empty() ? "" : ":" + endpoint.Port,
                    endpoint.PathStyle ? "path" : "virtual-host", settings->Region);
    if (endpoint.Scheme == "http") {
        util::log::Warn("The upload endpoint is http://: reports travel unencrypted");
    }
    return {};
}

util::Result<std::unique_ptr<watcher::Uploads>> S3UploadService::Start(
    const watcher::UploadRequest& request, platform::Directory& workDir) {
    auto settings = ResolveSettings(request, environment, files);
    if (!settings) {
        return tl::unexpected(settings.error());
    }
    auto name = host.HostName();
    if (!name) {
        return util::Fail(fmt::format("the host name can't be read: {}", name.error()));
    }
    // The host name becomes one segment of each key.
    std::string segment;
    for (const char c : *name) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, out of the control range where
        // char is signed. "web/01" becomes "web_01", one segment instead of two.
        segment += (c == '/' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    }
    // An empty name would leave an empty segment in the key, and a dot name reads as a path step.
    if (segment.empty() || segment == "." || segment == "..") {
        segment = "unknown-host";
    }
    // Constructing the queue already resumes what is on disk and starts its worker, so this comes
    // last, once the settings and the host name are known.
    return std::unique_ptr<watcher::Uploads>(
        std::make_unique<UploadQueue>(std::move(*settings), workDir, std::move(segment)));
}

}  // namespace trevlin::storage
