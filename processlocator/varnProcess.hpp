// The description of one running Varn Runtime process, as discovery found it.
#pragma once

#include <cstdint>
#include <string>

namespace trevlin::processlocator {

/// A snapshot of one runtime process. Produced only by discovery and never changed afterwards;
/// the watcher, the action and the triggers share one record by const reference.
struct VarnProcess {
    std::int32_t Pid = 0;
    std::string Cmd;
    std::string VarnHome;
    std::string VarnVersion;
    std::uint64_t MemoryReserved = 0;  ///< resident memory in bytes
    std::uint64_t MemoryVirtual = 0;   ///< virtual memory in bytes
    std::int64_t CPUsCount = 0;        ///< processors this tool may run on
    std::uint64_t TotalMem = 0;        ///< machine memory in MiB
    std::int32_t ThreadCount = 0;
    std::string Owner;
    std::string CurrentUser;
    std::string JavaHome;
    std::string JavaSdkHome;
    std::string JavaExec;
    std::string JavaVersion;
    std::int64_t AppsCount = 0;
    /// The pid inside the runtime's own pid namespace: the pid itself for a runtime beside this
    /// tool, another number inside a container; 0 when it could not be read. This and the
    /// flags below are not part of the text forms.
    std::int32_t NsPid = 0;
    /// Whether the runtime runs in another pid namespace than this tool (in a container).
    bool OtherPidNamespace = false;
    /// Whether the runtime sees another file system tree than this tool (a container's): its
    /// paths (home, Java executable, JDK home) are then its own, not this machine's.
    bool OtherMountNamespace = false;
    /// Whether, seeing another tree, its /tmp is another directory than this tool's.
    bool OtherTmp = false;

    /// Returns the pid as decimal text, the form that fills "<PID>".
    [[nodiscard]] std::string StringPid() const;

    /// Returns the record as a JSON object: keys in field order, one member per line indented by
    /// one tab.
    [[nodiscard]] std::string ToJSON() const;

    /// Returns the default value form, for log lines: every field in declaration order, separated
    /// by single spaces, inside braces; the texts, which other users control, as util::LogText
    /// gives them (control characters escaped, each cut at 4 KiB).
    [[nodiscard]] std::string ToValueString() const;

    bool operator==(const VarnProcess&) const = default;
};

}  // namespace trevlin::processlocator
