// What an update service that misbehaves answers, for the update fault tables (the updater's own
// in tests/selfupdater, a few rows through the built binary in tests/e2e): a release list, and
// download bodies sent whole, cut short without a length, or in chunks.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "tests/support/httpsServer.hpp"

namespace trevlin::test {

/// Writes an answer; gets the server too, for answers that stall until it stops.
using FaultyAnswer = std::function<void(HttpsServer&, httplib::Response&)>;

/// Where a fault stops the update, which decides what is left in the temporary directory.
enum class FaultStage {
    Check,     ///< the update check fails: nothing is downloaded or asked
    Transfer,  ///< the download's transfer fails: its partial file is left behind
    Refused,   ///< the download is refused by a bound or a check: its file is removed
};

/// Checks, as a test expectation, what a fault of stage left in the temporary directory tmp: a
/// failed transfer its partial file ("update-...", owner-only); every other fault nothing, whether
/// it came before the download or refused it.
void ExpectTemporaryFiles(const std::string& tmp, FaultStage stage);

/// A real executable for this machine, the build the service hands out (read once).
[[nodiscard]] const std::string& NewBuildBytes();

/// The new build, made for another machine: its ELF e_machine field changed.
[[nodiscard]] std::string ForeignBuildBytes();

/// A valid release list of one release 1.2.0 for this build; fields are added to the release
/// (",\"size\":1"), path replaces its path.
[[nodiscard]] std::string ReleaseList(const std::string& fields = "",
                                      const std::string& path = "/dl/trevlin-1.2.0");

/// Answers list as JSON.
[[nodiscard]] FaultyAnswer AnswerList(std::string list);
/// Sends body with its length announced.
[[nodiscard]] FaultyAnswer SendWhole(std::string body);
/// Sends body without a Content-Length, then ends the connection, so a cut body ends like a
/// whole one.
[[nodiscard]] FaultyAnswer SendUnannounced(std::string body);
/// Sends body in chunks, without a Content-Length.
[[nodiscard]] FaultyAnswer SendChunked(std::string body);
/// Promises 16 KiB, sends 4 KiB, then ends the connection.
[[nodiscard]] FaultyAnswer SendCutShort();
/// Sends a few bytes every 100 ms and never ends until the server stops: only a time limit ends
/// the download.
[[nodiscard]] FaultyAnswer SendEndlessly();

}  // namespace trevlin::test
