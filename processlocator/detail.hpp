// The steps of discovery, one function each, reachable by tests. Each returns the value it
// found or the error text of its failure; discovery keeps values and drops errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "processlocator/paths.hpp"
#include "util/result.hpp"

namespace trevlin::processlocator::detail {

/// Returns the runtime home: the value after the first "=" (up to a second "=") of the first
/// space-separated word that contains "-Dvarn.home" and an "=", without one closing and then one
/// opening double quote. The value may be empty. Fails with "Error infering VARN_HOME from %s"
/// when no such word exists.
[[nodiscard]] util::Result<std::string> getVarnHome(std::string_view cmd);

/// Returns the runtime version from the first boot module under home/lib/boot (in files) in name
/// order:
/// "varn-module-boot-ee-<v>.jar" gives <v>, "varn-module-boot-gw-<v>.jar" gives "gw-<v>", both in
/// lower case. Logs the matched paths at debug level. Fails with "Couldn't find
/// varn-module-boot-ee-*.jar in %s to determinate the version" when no module has either form.
[[nodiscard]] util::Result<std::string> getVarnVersion(std::string_view home,
                                                       const platform::FileView& files);

/// Returns the number of entries matching home/apps/*-anchor.txt in files. Fails with "Varn home
/// is required" for an empty home.
[[nodiscard]] util::Result<std::int64_t> countApplicationsRunning(std::string_view home,
                                                                  const platform::FileView& files);

/// Returns the first space-separated word of the command line, trimmed; quotes stay in it.
[[nodiscard]] std::string inferJavaExe(std::string_view cmd);

/// Returns the directory two levels above the Java executable.
[[nodiscard]] std::string getJavaHome(std::string_view javaExe);

/// Returns the JDK home: javaHome or the nearest directory above it that holds lib/tools.jar
/// (JDK 8 and older) or a bin/jstat of its own (any JDK), looked for in files. Fails with "Can't
/// infer SDK patch from JAVA_HOME %s. Probably it's a JRE version" when there is none or javaHome
/// is empty.
[[nodiscard]] util::Result<std::string> inferJavaSdkHome(std::string_view javaHome,
                                                         const platform::FileView& files);

/// The longest the version queries of one discovery may take together, from the first one's
/// start: then those still running are killed and those not started are not run.
constexpr std::chrono::seconds versionQueryTimeLimit{5};
/// The most bytes of a version query's output that are kept.
constexpr std::size_t versionQueryOutputLimit = 64 * 1024;

/// Runs "<program> -version" (program as inferJavaExe gives it) with the given identity (the
/// owner's of the process whose command line named it; absent: this tool's own) and returns what
/// it wrote to standard error, its first 64 KiB. The program gets a minimal environment, "/" as
/// its working directory and nothing it starts outlives it. Blocks until the program ends, at
/// most 5 s: then it and everything it started are killed and the outcome is TimedOut. Ends
/// NotPermitted, starting nothing, when the identity is another user's and this tool cannot take
/// it. Safe to call from several threads at once.
[[nodiscard]] platform::RunOutcome queryJavaVersion(
    platform::CommandRunner& runner, const std::string& program,
    const std::optional<platform::UserIdentity>& identity);

/// Returns the Java version in the output of a "-version" run: the leftmost match of
/// "1.[78].[0-9_]+" (each "." any one character), or empty text when nothing
/// matches (Java 9 and later). Fails with "Error infering JAVA_HOME from %s" (cmd) when the run
/// failed to start or ended with a failure status.
[[nodiscard]] util::Result<std::string> javaVersionFrom(const platform::RunOutcome& run,
                                                        std::string_view cmd);

/// The most bytes of a JDK's release file that are read.
constexpr std::size_t releaseFileLimit = 64 * 1024;

/// Returns the Java version that a JDK's release file names: the value of its first
/// JAVA_VERSION= line, without the double quotes around it, searched with the pattern of
/// javaVersionFrom (so "1.8.0_402" gives 1.8.0_402 and "17.0.9" empty text). Fails when the text
/// has no JAVA_VERSION line.
[[nodiscard]] util::Result<std::string> releaseJavaVersion(std::string_view release);

/// Returns the Java version of a runtime from the release file of its Java installation, read in
/// files (the runtime's own tree): javaHome/release, else sdkHome/release. Starts no program.
/// Fails, saying why, when neither file can be read or has no JAVA_VERSION line.
[[nodiscard]] util::Result<std::string> getJavaVersionFromRelease(std::string_view javaHome,
                                                                  std::string_view sdkHome,
                                                                  const platform::FileView& files);

/// queryJavaVersion for the first word of cmd, then javaVersionFrom.
[[nodiscard]] util::Result<std::string> getJavaVersion(
    std::string_view cmd, platform::CommandRunner& runner,
    const std::optional<platform::UserIdentity>& identity = std::nullopt);

}  // namespace trevlin::processlocator::detail
