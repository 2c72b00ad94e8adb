// Report files on Linux.
#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd.hpp"

namespace trevlin::platform {
namespace {

class LinuxWritableFile final : public WritableFile {
public:
    LinuxWritableFile(UniqueFd opened, std::string openedPath)
        : fd(std::move(opened)), path(std::move(openedPath)) {}

    util::Result<void> Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t written =
                RetryOnInterrupt([&] { return ::write(fd.Get(), bytes.data(), bytes.size()); });
            if (written < 0) {
                return tl::unexpected(util::SystemError("writing", path, errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    void Close() override { fd.Reset(); }

private:
    UniqueFd fd;
    std::string path;
};

}  // namespace

util::Result<std::unique_ptr<WritableFile>> LinuxFiles::OpenTruncated(const std::string& path,
                                                                      unsigned permissions) {
    const int raw = RetryOnInterrupt([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(permissions));
    });
    if (raw < 0) {
        return tl::unexpected(util::SystemError("opening", path, errno));
    }
    return std::make_unique<LinuxWritableFile>(UniqueFd(raw), path);
}

}  // namespace trevlin::platform
