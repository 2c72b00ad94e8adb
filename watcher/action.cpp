// Running the action and writing its report file.
#include "watcher/action.hpp"

#include <fmt/format.h>

#include "platform/commandRunner.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"

namespace trevlin::watcher {
namespace {

constexpr unsigned reportPermissions = 0600;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

Action::Action(platform::CommandRunner& commandRunner, platform::Files& fileSystem)
    : runner(commandRunner), files(fileSystem) {}

std::string FormatProcessReport(const processlocator::VarnProcess& p) {
    // Built by appending: g++ 12 at -O3 takes `"literal" + std::string` for an overlapping copy
    // (a false -Wrestrict).
    std::string out = "+ VARN PROCESS ";
    out += repeat("-=", 44);
    out += "-\n";
    out += fmt::format("process_id={}\n", p.Pid);
    out += fmt::format("varn_home={}\n", p.VarnHome);
    out += fmt::format("varn_version={}\n", p.VarnVersion);
    out += fmt::format("java_exec={}\n", p.JavaExec);
    out += fmt::format("java_home={}\n", p.JavaHome);
    out += fmt::format("java_sdkhome={}\n", p.JavaSdkHome);
    out += fmt::format("java_version={}\n", p.JavaVersion);
    out += fmt::format("num_apps={}\n", p.AppsCount);
    out += fmt::format("user_owner={}\n", p.Owner);
    out += fmt::format("current_user={}\n", p.CurrentUser);
    out += fmt::format("total_mem={}\n", p.TotalMem);
    out += fmt::format("total_cpu={}\n", p.CPUsCount);
    out += fmt::format("mem_reserved={}\n", p.MemoryReserved);
    out += fmt::format("mem_virtual={}\n", p.MemoryVirtual);
    out += '+';
    out += repeat("-=", 51);
    out += "-+\n";
    out += "\n";
    return out;
}

std::string Action::OutputToFile(const std::string& name) {
    // "/" is already the directory separator here, so the path needs no further rewriting.
    const std::string path = WorkDir + "/" + name;
    // An existing report of the same name is emptied: overwriting it in place would leave the
    // tail of a longer old report behind the new one.
    auto file = files.OpenTruncated(path, reportPermissions);
    if (!file) {
        util::log::Error("Error opening file {}, {}", path, file.error());
        return path;
    }
    if (VarnProcess != nullptr) {
        if (auto written = (*file)->Write(FormatProcessReport(*VarnProcess)); !written) {
            util::log::Error("Error written varn process to file {}, {}", path, written.error());
            (*file)->Close();
            return path;
        }
    }
    if (auto written = (*file)->Write(Output); !written) {
        util::log::Error("Error written action output to file {}, {}", path, written.error());
    }
    (*file)->Close();
    return path;
}

util::Result<void> Action::Run() {
    platform::RunOutcome outcome = runner.Run(platform::RequestForCommandLine(Script));
    Output = std::move(outcome.Output);
    if (outcome.Failure) {
        return tl::unexpected(std::move(*outcome.Failure));
    }
    return {};
}

std::string Action::ToArg() const { return Script; }

}  // namespace trevlin::watcher
