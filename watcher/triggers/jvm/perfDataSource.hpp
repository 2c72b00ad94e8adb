// The performance-data file of one runtime as the triggers read it: opened on first use, kept
// open between checks, looked for afresh after a read that failed, and parsed at every read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/processFacts.hpp"
#include "util/result.hpp"
#include "watcher/triggers/jvm/perfData.hpp"

namespace trevlin::watcher::triggers::jvm {

class PerfDataSource {
public:
    /// facts must outlive this object.
    explicit PerfDataSource(platform::ProcessFacts& processFacts) : facts(processFacts) {}

    /// Reads the file of process pid as it is now. The entries point into the handle's buffer and
    /// are valid until the next Read. Fails, saying why and naming the file once it was found,
    /// when there is none, it cannot be read, it is no performance-data file or the runtime is
    /// still setting it up.
    [[nodiscard]] util::Result<PerfData> Read(std::int32_t pid);

    /// Reads the file (Read) and takes what figures wants from it; a figure the file lacks fails
    /// naming the file.
    template <typename Figures>
    [[nodiscard]] auto Take(std::int32_t pid, Figures&& figures)
        -> std::invoke_result_t<Figures, const PerfData&> {
        const auto data = Read(pid);
        if (!data) {
            return tl::unexpected(data.error());
        }
        return figures(*data).map_error(
            [this](const util::Error& e) { return util::Wrap(Path(), e); });
    }

    /// Returns where the file was found, for messages; empty while it is not open.
    [[nodiscard]] std::string Path() const { return file ? file->Path() : std::string(); }

private:
    platform::ProcessFacts& facts;
    std::unique_ptr<platform::PerfDataFile> file;
};

}  // namespace trevlin::watcher::triggers::jvm
