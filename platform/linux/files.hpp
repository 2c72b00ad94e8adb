// The Linux files facility: plain open(2)/write(2) on close-on-exec descriptors.
#pragma once

#include "platform/files.hpp"

namespace trevlin::platform {

class LinuxFiles final : public Files {
public:
    [[nodiscard]] util::Result<std::unique_ptr<WritableFile>> OpenTruncated(
        const std::string& path, unsigned permissions) override;
};

}  // namespace trevlin::platform
