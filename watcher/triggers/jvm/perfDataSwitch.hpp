// Whether a runtime's command line keeps it from publishing its performance data. Such a runtime
// has no performance-data file for anyone to read, jstat included, so the kinds that read it can
// never measure it.
#pragma once

#include <string>
#include <string_view>

namespace trevlin::watcher::triggers::jvm {

/// Returns the option of commandLine (a runtime's words joined by single spaces, the program
/// first) that leaves the runtime without a readable performance-data file: "-XX:-UsePerfData",
/// or "-XX:+PerfDisableSharedMem" (the data stays in the runtime's private memory). As the runtime
/// takes them, the last of a flag's settings counts, and only the options before the main class,
/// the -jar file or the module count (the words after them are the application's). Empty when
/// the data is published. Options from the environment (JAVA_TOOL_OPTIONS) or argument files are
/// not seen.
[[nodiscard]] std::string PerfDataSwitchedOff(std::string_view commandLine);

}  // namespace trevlin::watcher::triggers::jvm
