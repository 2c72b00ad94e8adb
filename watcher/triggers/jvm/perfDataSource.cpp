// Reading a runtime's performance-data file between checks.
#include "watcher/triggers/jvm/perfDataSource.hpp"

#include <fmt/format.h>

namespace trevlin::watcher::triggers::jvm {

util::Result<PerfData> PerfDataSource::Read(std::int32_t pid) {
    if (!file) {
        auto opened = facts.OpenPerfData(pid);
        if (!opened) {
            return tl::unexpected(opened.error());
        }
        file = std::move(*opened);
    }
    const auto bytes = file->Read();
    if (!bytes) {
        // The process has ended or the file went bad: the next reading looks for it afresh.
        const util::Error error = bytes.error();
        file.reset();
        return tl::unexpected(error);
    }
    auto data = ParsePerfData(*bytes);
    if (!data) {
        return tl::unexpected(util::Wrap(file->Path(), data.error()));
    }
    if (!data->Accessible) {
        return util::Fail(fmt::format("{}: not set up yet", file->Path()));
    }
    return data;
}

}  // namespace trevlin::watcher::triggers::jvm
