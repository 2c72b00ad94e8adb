// What a watch says when its runtime has ended: how it ended, in the words of the warning line and
// of the post-mortem report, where the runtime's crash log and heap dump are, and the report
// itself. Pure text: the facts are gathered by the watch through the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernelNotices.hpp"

namespace trevlin::watcher {

/// The most of a crash log a post-mortem copies.
constexpr std::size_t MaxCrashLogBytes = 1 << 20;

/// What is known of how a runtime ended.
struct EndFacts {
    /// The out-of-memory killer took it: the group's kill count rose, or the kernel log names it.
    bool KilledForMemory = false;
    /// Its memory group, as the kernel names it, and the limit in bytes (for an OOM kill).
    std::string Group{};
    std::uint64_t Limit = 0;
    /// The crash log it left, when one was found.
    std::optional<std::string> CrashLog{};
    /// Its exit status or signal, when the kernel told.
    std::optional<platform::ProcessExit> Exit{};
    /// Why nothing is known, for the last case.
    std::string Unknown{};
};

/// Returns how the runtime ended, in one phrase: "killed by the out-of-memory killer of memory
/// group /g (limit 256 MiB)", "crashed; its crash log /d/hs_err_pid42.log follows", "killed by
/// signal 9 (SIGKILL)", "exited with status 3", or "ended; how is not known (<reason>)", the
/// first that the facts support. Texts from the runtime's side have their control characters
/// escaped.
[[nodiscard]] std::string EndHow(const EndFacts& facts);

/// Returns the conventional name of signal number ("SIGKILL"), or "signal <n>" past the known
/// ones.
[[nodiscard]] std::string SignalName(int number);

/// Returns the value of the last -XX:<name>=<value> word in a command line (its words separated
/// by single blanks), or nothing.
[[nodiscard]] std::optional<std::string> JvmFlagValue(std::string_view commandLine,
                                                      std::string_view name);

/// Returns where the runtime pid writes its crash log: -XX:ErrorFile= with "%p" filled in (made
/// absolute against workingDirectory), else hs_err_pid<pid>.log in its working directory and then
/// in /tmp, where the runtime falls back to when the first cannot be written.
[[nodiscard]] std::vector<std::string> CrashLogPlaces(std::string_view commandLine,
                                                      std::int32_t pid,
                                                      const std::string& workingDirectory);

/// Returns where the runtime pid writes a heap dump on OutOfMemoryError: -XX:HeapDumpPath= with
/// "%p" filled in, as a file and as a directory holding java_pid<pid>.hprof; else
/// java_pid<pid>.hprof in its working directory.
[[nodiscard]] std::vector<std::string> HeapDumpPlaces(std::string_view commandLine,
                                                      std::int32_t pid,
                                                      const std::string& workingDirectory);

/// Returns the section of a crash log copied into a post-mortem: a title line naming the path,
/// the text, and, when size is past MaxCrashLogBytes (text holds the first part), a line saying
/// where the copy was cut. Control characters other than line breaks and tabs are escaped.
[[nodiscard]] std::string CrashLogSection(const std::string& path, const std::string& text,
                                          std::uint64_t size);

}  // namespace trevlin::watcher
