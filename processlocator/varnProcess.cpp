// The record's text forms: the pid text, the JSON object and the default value form.
#include "processlocator/varnProcess.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace trevlin::processlocator {
namespace {

/// The dump with DEL and the C1 controls (U+0080 to U+009F) written as \u escapes: the library
/// escapes only the C0 controls, and a terminal acts on CSI (U+009B) or OSC (U+009D) as it does
/// on ESC [. Outside strings the dump is plain ASCII, so every such byte is inside a string.
std::string escapeHighControls(const std::string& dump) {
    std::string out;
    out.reserve(dump.size());
    for (std::size_t i = 0; i < dump.size(); ++i) {
        const auto byte = static_cast<unsigned char>(dump[i]);
        const auto next = i + 1 < dump.size() ? static_cast<unsigned char>(dump[i + 1]) : 0U;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += dump[i];
        }
    }
    return out;
}

}  // namespace

std::string VarnProcess::StringPid() const { return std::to_string(Pid); }

std::string VarnProcess::ToJSON() const {
    nlohmann::ordered_json j;
    j["pid"] = Pid;
    j["varn_cmd"] = Cmd;
    j["varn_home"] = VarnHome;
    j["varn_version"] = VarnVersion;
    j["memory_reserved"] = MemoryReserved;
    j["memory_virtual"] = MemoryVirtual;
    j["cpus_count"] = CPUsCount;
    j["total_memory"] = TotalMem;
    j["thread_count"] = ThreadCount;
    j["user_owner"] = Owner;
    j["current_user"] = CurrentUser;
    j["java_home"] = JavaHome;
    j["java_sdk_home"] = JavaSdkHome;
    j["java_exec"] = JavaExec;
    j["java_version"] = JavaVersion;
    j["apps_count"] = AppsCount;
    // Command lines need not be UTF-8; such bytes become U+FFFD instead of failing the dump.
    return escapeHighControls(j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace));
}

std::string VarnProcess::ToValueString() const {
    using util::EscapeControls;
    return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", Pid,
                       EscapeControls(Cmd), EscapeControls(VarnHome), EscapeControls(VarnVersion),
                       MemoryReserved, MemoryVirtual, CPUsCount, TotalMem, ThreadCount,
                       EscapeControls(Owner), EscapeControls(CurrentUser), EscapeControls(JavaHome),
                       EscapeControls(JavaSdkHome), EscapeControls(JavaExec),
                       EscapeControls(JavaVersion), AppsCount);
}

}  // namespace trevlin::processlocator
