// How a watch names the runtime it watches (a pid, a pid file, a text of its command line), the
// reading of pid files, and the choice among discovery's records that a selector makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::processlocator {

/// The most a pid file may hold; anything longer is no pid file.
constexpr std::size_t MaxPidFileBytes = 64;

/// The way the runtime of a watch is named.
enum class SelectorKind {
    Pid,      ///< its process id, given once
    PidFile,  ///< the process id written in a file, read every time it is looked for
    Match,    ///< a text that its command line contains
};

/// One runtime selector, as the watch command's options give it.
struct Selector {
    SelectorKind Kind = SelectorKind::Pid;
    std::int32_t Pid = 0;  ///< for SelectorKind::Pid
    std::string Text{};    ///< the pid file's path, or the text to match
    /// The user the runtime must run as (its real user), a name or a decimal user id as given;
    /// empty: any user.
    std::string User{};

    /// Returns how messages name the runtime after "a runtime": "whose pid is 4242", "whose pid
    /// is in /run/app.pid", "that matches "app.jar"" (texts quoted and escaped as util::Quote).
    [[nodiscard]] std::string Description() const;

    bool operator==(const Selector&) const = default;
};

/// Returns the pid in the text of a pid file: decimal digits, optionally surrounded by white
/// space (a line break included), for a pid from 1 to the largest 32-bit one. Fails with "holds
/// no pid: <the text quoted>" for anything else, an empty text included.
[[nodiscard]] util::Result<std::int32_t> ParsePidText(std::string_view text);

/// Reads the pid in the pid file at path (in files, which bounds the read, never blocks on a
/// FIFO and refuses what is no regular file). Fails with a message that names the file and the
/// reason: it is missing or unreadable or no regular file, holds more than MaxPidFileBytes, or
/// holds no pid (ParsePidText). Run as the superuser (processes tells), whoever could have written
/// the file chooses the process the watch acts on, so it also fails ("pid file F is refused: ...")
/// unless the file is reached through no symbolic link, every directory on its way belongs to root
/// or to the user of the process it names and neither its group nor other users may write it (a
/// sticky directory may be written by others when the next step is a directory), the file belongs
/// to one of them and neither its group nor others may write it, and the process did not start
/// after the file was last written (an older file names a pid used again since). The walk and
/// the modification time come from files (platform::OwnedText::Walked); a view that does not
/// walk leaves only the file's own checks.

[[nodiscard]] util::Result<std::int32_t> ReadPidFile(const platform::FileView& files,
                                                     platform::ProcessFacts& processes,
                                                     const std::string& path);

/// Succeeds when process pid runs (by its real user id) as the user selector.User names, or when
/// that is empty. Fails with "process N runs as OWNER, not as USER", or with "no user USER" when
/// the name is unknown, or when the process's user cannot be read.
[[nodiscard]] util::Result<void> CheckRuntimeUser(const Selector& selector,
                                                  platform::ProcessFacts& processes,
                                                  std::int32_t pid);

/// Returns the user runtime runs as, in the form Selector::User takes: its owner's name when that
/// name leads back to its real user id, else the user id; its Owner as recorded when the process
/// can no longer be asked.
[[nodiscard]] std::string UserOf(platform::ProcessFacts& processes, const VarnProcess& runtime);

/// Returns whether a command line (the argument words joined by single spaces) is that of a
/// runtime, as discovery decides it: it contains "java" and "-Dvarn.home".
[[nodiscard]] bool IsRuntimeCommandLine(std::string_view commandLine);

/// Returns the runtimes running now with only their Pid, Cmd and JavaExec (the program file,
/// empty when unknown) filled in, in pid order: the
/// quick look that finds out whether a selector names a runtime before discovery describes it.
/// Starts no program; a process whose command line cannot be read is left out, an unreadable
/// process table gives an empty list.
[[nodiscard]] std::vector<VarnProcess> RuntimeCommandLines(platform::ProcessFacts& processes);

/// Returns the pids of the records in runtimes that selector names, in their order: those with
/// the pid (given or read from the pid file in files, judged with processes), or those whose Cmd
/// contains the text (case-sensitive) and whose JavaExec is not ownProgram (this tool's program
/// file, when known: a watch whose own command line holds the text is no runtime). With a User,
/// only runtimes of that user are selected: another user's process that a pid or pid file names
/// fails with CheckRuntimeUser's reason, and matching processes of other users are left out
/// (when only they match, the first one's reason is the failure). Fails too when the pid file
/// cannot be read (ReadPidFile).
[[nodiscard]] util::Result<std::vector<std::int32_t>> SelectRuntimes(
    const Selector& selector, const std::vector<VarnProcess>& runtimes,
    const platform::FileView& files, platform::ProcessFacts& processes,
    std::string_view ownProgram = {});

/// Returns what several runtimes matching text make of a watch: "2 runtimes match "TEXT": 4242,
/// 4343", the text quoted with its control characters escaped and the pids in ascending order
/// (so the same set reads the same, whatever order it was found in).
[[nodiscard]] std::string SeveralMatches(std::string_view text, std::vector<std::int32_t> pids);

}  // namespace trevlin::processlocator
