// Download and install. The download is bounded in size and time and checked (size, ELF header for
// this machine, digest) before anything is installed. The new build is then written to a fresh file
// beside the executable, flushed, checked and renamed over the executable in one step, so a failure
// at any point leaves the old executable whole. Only when that fails is the build left beside it
// under a versioned name. There is no signature: the service is trusted through its certificate.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "selfupdater/executable.hpp"
#include "selfupdater/http.hpp"
#include "selfupdater/updater.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::selfupdater {
namespace {

using util::Result;
using util::Wrap;

constexpr unsigned executableMode = 0755;

/// Reads up to max bytes from the start of the file at path.
Result<std::string> readHead(platform::Files& files, const std::string& path, std::size_t max) {
    auto in = files.OpenForReading(path);
    if (!in) {
        return tl::unexpected(in.error());
    }
    std::string head(max, '\0');
    std::size_t filled = 0;
    while (filled < max) {
        const auto n = (*in)->Read(std::span<char>(head.data() + filled, max - filled));
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    head.resize(filled);
    (void)(*in)->Close();
    return head;
}

/// Every check a download must pass before it is installed; the error is the first that fails.
Result<void> checkDownload(platform::Files& files, const Release& release,
                           const std::string& path) {
    const auto size = files.FileSize(path);
    if (!size) {
        return tl::unexpected(size.error());
    }
    if (release.Size != 0 &&
        (release.Size < 0 || *size != static_cast<std::uint64_t>(release.Size))) {
        return util::Fail(
            fmt::format("the download has {} bytes, the release states {}", *size, release.Size));
    }
    if (*size == 0) {
        return util::Fail("the download is empty");
    }
    const auto head = readHead(files, path, internal::executableHeadBytes);
    if (!head) {
        return tl::unexpected(head.error());
    }
    if (auto executable = internal::checkExecutable(*head, *size); !executable) {
        return tl::unexpected(Wrap(fmt::format("the download is no executable for {}", BuildArch()),
                                   executable.error()));
    }
    if (!release.SHA256.empty()) {
        const auto digest = internal::fileSHA256(files, path);
        if (!digest) {
            return tl::unexpected(digest.error());
        }
        const std::string want = util::AsciiLower(util::Trim(release.SHA256));
        if (*digest != want) {
            return util::Fail(fmt::format("sha256 digest {} of {} does not match the release's {}",
                                          *digest, release.URL, util::Quote(release.SHA256)));
        }
    }
    return {};
}

/// Replaces exe by the file at source: a new file in exe's directory receives a verified copy,
/// becomes executable and is renamed over exe. The new file is removed again on failure.
Result<void> replaceExecutable(platform::Files& files, const std::string& exe,
                               const std::string& source) {
    const auto slash = exe.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : exe.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    auto staged = files.CreateUnique(dir, fmt::format(".{}.update-", base));
    if (!staged) {
        return tl::unexpected(staged.error());
    }
    const std::string stagedPath = (*staged)->Path();
    auto result =
        (*staged)->Close().and_then([&] { return internal::copyFile(files, stagedPath, source); });
    if (result) {
        if (auto mode = files.SetMode(stagedPath, executableMode); !mode) {
            result = tl::unexpected(Wrap("changing chmod", mode.error()));
        }
    }
    if (result) {
        result = files.Rename(stagedPath, exe);
    }
    if (!result) {
        (void)files.Remove(stagedPath);
    }
    return result;
}

}  // namespace

namespace internal {

std::string sideBySideName(std::string_view exe, std::string_view version) {
    if (exe.ends_with(".exe")) {
        exe.remove_suffix(4);
    }
    return fmt::format("{}_v{}.exe", exe, version);
}

Result<void> copyFile(platform::Files& files, const std::string& target,
                      const std::string& source) {
    const auto targetSize = files.FileSize(target);
    if (!targetSize) {
        return tl::unexpected(targetSize.error());
    }
    const auto sourceSize = files.FileSize(source);
    if (!sourceSize) {
        return tl::unexpected(sourceSize.error());
    }
    auto in = files.OpenForReading(source);
    if (!in) {
        return tl::unexpected(in.error());
    }
    auto out = files.OpenForWriting(target);
    Result<void> result;
    if (!out) {
        result = tl::unexpected(out.error());
    } else {
        std::array<char, 64 * 1024> buffer;
        while (result) {
            const auto n = (*in)->Read(buffer);
            if (!n) {
                result = tl::unexpected(n.error());
            } else if (*n == 0) {
                break;
            } else {
                result = (*out)->Write(std::string_view(buffer.data(), *n));
            }
        }
        if (result) {
            result = (*out)->Sync();
        }
        if (result) {
            const auto copied = files.FileSize(target);
            if (!copied) {
                result = tl::unexpected(copied.error());
            } else {
                util::log::Debug("Copied file {} ({}) to original {} ({}). Target file {} ({})",
                                 source, *sourceSize, target, *targetSize, target, *copied);
                if (*copied != *sourceSize) {
                    result = util::Fail(fmt::format("target file {} should size {}, but is {}",
                                                    target, *sourceSize, *copied));
                }
            }
        }
        if (auto closed = (*out)->Close(); !closed) {
            result = closed;
        }
    }
    if (auto closed = (*in)->Close(); !closed) {
        result = closed;
    }
    return result;
}

Result<std::string> fileSHA256(platform::Files& files, const std::string& path) {
    auto in = files.OpenForReading(path);
    if (!in) {
        return tl::unexpected(in.error());
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return util::Fail("starting a SHA-256 digest failed");
    }
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const auto n = (*in)->Read(buffer);
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace internal

Result<std::string> SelfUpdater::Download(const Release& release) {
    const std::uint64_t bound = httpClient.MaxDownloadBytes;
    if (release.Size > 0 && static_cast<std::uint64_t>(release.Size) > bound) {
        return util::Fail(fmt::format(
            "the release's size {} is above the download bound of {} bytes", release.Size, bound));
    }
    // The release's size, when it states one, stops a longer answer early; the exact size is
    // checked once the download is complete.
    const bool sizeStated = release.Size > 0;
    const std::uint64_t limit = sizeStated ? static_cast<std::uint64_t>(release.Size) : bound;
    const std::string limitText = sizeStated ? fmt::format("the release's size of {} bytes", limit)
                                             : fmt::format("the download bound of {} bytes", limit);

    auto file = files_->CreateUnique(host_->TempDir(), "update-");
    if (!file) {
        return tl::unexpected(Wrap("creating temp file", file.error()));
    }
    auto& out = **file;
    util::log::Debug("fetch {}", util::Quote(release.URL));

    HttpRequest request;
    request.URL = release.URL;
    request.CABundle = httpClient.CABundle;
    request.Timeout = httpClient.DownloadTimeLimit;
    std::optional<std::string> refused;
    std::optional<std::string> tooLarge;
    std::uint64_t received = 0;
    const auto outcome = HttpGet(
        request,
        [&](const HttpHead& head) {
            util::log::Debug("response {} \u2013 {} ({})", head.StatusLine, head.ContentType,
                             head.ContentLength);
            if (head.Status >= 400) {
                refused = head.StatusLine;
                return false;
            }
            if (head.ContentLength > 0 && static_cast<std::uint64_t>(head.ContentLength) > limit) {
                tooLarge = fmt::format("the answer announces {} bytes, more than {}",
                                       head.ContentLength, limitText);
                return false;
            }
            util::log::Debug("copy to {}", util::Quote(out.Path()));
            return true;
        },
        [&](std::string_view piece) -> Result<void> {
            if (piece.size() > limit - received) {
                tooLarge = fmt::format("the answer is longer than {}", limitText);
                return util::Fail(*tooLarge);
            }
            received += piece.size();
            return out.Write(piece);
        });
    if (refused) {
        return util::Fail(*refused);
    }
    if (tooLarge) {
        // What was received is refused, not a partial download worth keeping.
        (void)out.Close();
        (void)files_->Remove(out.Path());
        return util::Fail(*tooLarge);
    }
    if (outcome.Failure) {
        // A failure before the answer's head is the request's; after it, the body's.
        return tl::unexpected(
            Wrap(outcome.Head ? "copying body" : "fetching asset", *outcome.Failure));
    }
    if (auto closed = out.Close(); !closed) {
        return tl::unexpected(Wrap("closing file", closed.error()));
    }
    return out.Path();
}

Result<void> SelfUpdater::ApplyRelease(const Release& release) {
    const auto downloaded = Download(release);
    if (!downloaded) {
        return tl::unexpected(Wrap("downloading release", downloaded.error()));
    }
    const std::string& tmp = *downloaded;
    util::log::Debug("downloadFile: {}", tmp);

    if (auto checked = checkDownload(*files_, release, tmp); !checked) {
        // Bytes that failed a check are not kept anywhere.
        (void)files_->Remove(tmp);
        return util::Fail(fmt::format("checking download: {}; nothing installed", checked.error()));
    }

    const auto exe = host_->ExecutablePath();
    if (!exe) {
        return tl::unexpected(Wrap("getting executable location", exe.error()));
    }
    if (auto installed = replaceExecutable(*files_, *exe, tmp); !installed) {
        const std::string side = internal::sideBySideName(*exe, release.Version);
        if (auto moved = files_->Rename(tmp, side); !moved) {
            return tl::unexpected(Wrap(
                fmt::format("install error {}, try copying the file manually to {}", tmp, *exe),
                moved.error()));
        }
        // The download was created owner-only; the user is told to rename it into place, so it
        // must be runnable there.
        (void)files_->SetMode(side, executableMode);
        return tl::unexpected(
            Wrap(fmt::format("install error, try renaming the file {} to {}", side, *exe),
                 installed.error()));
    }
    if (auto removed = files_->Remove(tmp); !removed) {
        return tl::unexpected(
            Wrap(fmt::format("removing downloaded temp file {}", tmp), removed.error()));
    }
    return {};
}

}  // namespace trevlin::selfupdater
