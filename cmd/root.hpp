// The root command: the banner, the command table, the global options, the pre-run hook and
// Execute, which runs one command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/context.hpp"

namespace trevlin::cmd {

/// Returns the banner: four rows spelling the maker word, the tool's name at the end of row 3
/// and "v" and version at the end of row 4, then one empty line.
[[nodiscard]] std::string Banner(std::string_view version);

/// Told whether the command line asks for output that programs read (see Execute).
using ParsedHook = std::function<void(bool plainOutput)>;

/// Runs the command line argv (argv[0] is the program name) of the tool at version: parses the
/// options, runs the pre-run hook, checks the required options and calls the
/// command's run function. With no command it prints the root's help. Returns the run function's
/// status: 0 when it ended normally (also after help or the version), 1 when the command failed.
/// Returns 1 when the command line was rejected, after writing the error and usage report to
/// standard error and the error's text as one line to standard output. A run function that logs
/// at fatal level ends the process instead.
///
/// Once the command line is parsed, before anything is written, parsed (when set) is told whether
/// it asks for output that programs read (`pids --json`). Standard output then gets that output
/// alone: the entry writes no banner and no final empty line, and Execute makes no update offer
/// and writes no empty line before the command. A command line that is rejected, or asks for
/// help or the version, is told false.
[[nodiscard]] int Execute(std::string_view version, int argc, const char* const* argv,
                          Platform& platform, const ParsedHook& parsed = nullptr);

/// Returns the subcommands of the tool (pids, update, interactive, watch); the root adds `help`.
[[nodiscard]] std::vector<CommandDefinition> Commands();

/// Execute with another command table, so tests can watch what reaches the run functions.
[[nodiscard]] int Execute(std::string_view version, int argc, const char* const* argv,
                          Platform& platform, std::vector<CommandDefinition> commands,
                          const ParsedHook& parsed = nullptr);

}  // namespace trevlin::cmd
