// Running the action and writing its report file.
#include "watcher/action.hpp"

#include <fmt/format.h>

#include "platform/commandRunner.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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
    // The texts come from another user's process and files: one line stays one field.
    std::string out = "+ VARN PROCESS " + repeat("-=", 44) + "-\n";
    out += fmt::format("process_id={}\n", p.Pid);
    out += fmt::format("varn_home={}\n", util::EscapeControls(p.VarnHome));
    out += fmt::format("varn_version={}\n", util::EscapeControls(p.VarnVersion));
    out += fmt::format("java_exec={}\n", util::EscapeControls(p.JavaExec));
    out += fmt::format("java_home={}\n", util::EscapeControls(p.JavaHome));
    out += fmt::format("java_sdkhome={}\n", util::EscapeControls(p.JavaSdkHome));
    out += fmt::format("java_version={}\n", util::EscapeControls(p.JavaVersion));
    out += fmt::format("num_apps={}\n", p.AppsCount);
    out += fmt::format("user_owner={}\n", util::EscapeControls(p.Owner));
    out += fmt::format("current_user={}\n", util::EscapeControls(p.CurrentUser));
    out += fmt::format("total_mem={}\n", p.TotalMem);
    out += fmt::format("total_cpu={}\n", p.CPUsCount);
    out += fmt::format("mem_reserved={}\n", p.MemoryReserved);
    out += fmt::format("mem_virtual={}\n", p.MemoryVirtual);
    out += "+" + repeat("-=", 51) + "-+\n";
    out += "\n";
    return out;
}

std::string Action::OutputToFile(const std::string& name) {
    // "/" is already the directory separator here, so the path needs no further rewriting.
    const std::string wanted = WorkDir + "/" + name;
    // The name is predictable and the work directory may be shared with other users: the report
    // only ever goes into a file created here and now, under the next free name when this one is
    // taken (by a report of another watch, or by anything planted there).
    auto created = files.CreateNew(wanted, reportPermissions);
    if (!created) {
        util::log::Error("Error opening file {}, {}", wanted, created.error());
        return wanted;
    }
    const std::string& path = created->Path;
    platform::WritableFile& file = *created->File;
    if (VarnProcess != nullptr) {
        if (auto written = file.Write(FormatProcessReport(*VarnProcess)); !written) {
            util::log::Error("Error written varn process to file {}, {}", path, written.error());
            file.Close();
            return path;
        }
    }
    if (auto written = file.Write(Output); !written) {
        util::log::Error("Error written action output to file {}, {}", path, written.error());
    }
    file.Close();
    return path;
}

void Action::SetCommandLine(std::string_view text, std::string_view pid, std::string_view workDir) {
    textAsWritten = std::string(text);
    Script = util::ReplacePlaceholders(text, pid, workDir);
    words = util::SplitAndFillPlaceholders(text, pid, workDir);
}

util::Result<void> Action::Run() {
    const platform::RunRequest request = words.empty()
                                             ? platform::RequestForCommandLine(Script)
                                             : platform::RunRequest{words.front(), words};
    platform::RunOutcome outcome = runner.Run(request);
    Output = std::move(outcome.Output);
    if (outcome.Failure) {
        return tl::unexpected(std::move(*outcome.Failure));
    }
    return {};
}

std::string Action::ToArg() const {
    if (words.empty() || util::SplitWhitespace(Script) == words) {
        return Script;
    }
    return textAsWritten;
}

}  // namespace trevlin::watcher
