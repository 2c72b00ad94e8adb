// The entry: writes the banner, sets up the logger, builds the real platform objects once and hands
// the command line to the root command.
#include <cstdio>

#include "cmd/context.hpp"
#include "cmd/root.hpp"
#include "platform/clock.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/processFacts.hpp"
#include "util/log.hpp"

namespace {

constexpr const char* programVersion = TREVLIN_VERSION;

// Stands in until the /proc reader is wired in: every query fails, so discovery finds nothing.
class NoProcessFacts final : public trevlin::platform::ProcessFacts {
public:
    using Pid = std::int32_t;
    template <typename T>
    static trevlin::util::Result<T> none() {
        return trevlin::util::Fail("process facts are not available");
    }
    trevlin::util::Result<std::vector<Pid>> ListPids() override { return none<std::vector<Pid>>(); }
    trevlin::util::Result<std::string> CommandLine(Pid) override { return none<std::string>(); }
    trevlin::util::Result<std::string> ExecutablePath(Pid) override { return none<std::string>(); }
    trevlin::util::Result<trevlin::platform::MemoryUsage> Memory(Pid) override {
        return none<trevlin::platform::MemoryUsage>();
    }
    trevlin::util::Result<std::int32_t> ThreadCount(Pid) override { return none<std::int32_t>(); }
    trevlin::util::Result<std::string> Owner(Pid) override { return none<std::string>(); }
    trevlin::util::Result<std::chrono::nanoseconds> CpuTime(Pid) override {
        return none<std::chrono::nanoseconds>();
    }
    trevlin::util::Result<std::vector<trevlin::platform::Connection>> Connections(Pid) override {
        return none<std::vector<trevlin::platform::Connection>>();
    }
    trevlin::util::Result<std::uint64_t> TotalMemoryBytes() override { return none<std::uint64_t>(); }
    std::int64_t AvailableCpus() override { return 1; }
    trevlin::util::Result<std::string> CurrentUser() override { return none<std::string>(); }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace trevlin;
    util::log::ResetStartTime();
    const std::string banner = cmd::Banner(programVersion);
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);

    // Colours are always on and the level stays at info until --debug raises it.
    util::log::SetLevel(util::log::Level::Info);

    NoProcessFacts processes;
    platform::LinuxCommandRunner runner;
    platform::SystemClock clock;
    cmd::Platform platform{processes, runner, clock};

    if (cmd::Execute(programVersion, argc, argv, platform) != 0) {
        return 1;
    }
    std::fputs("\n", stdout);
    return 0;
}
