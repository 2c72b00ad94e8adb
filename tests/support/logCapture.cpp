// The log and standard-output captures.
#include "tests/support/logCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace trevlin::test {
namespace {

// A line is "\x1b[NNm" LEVEL "\x1b[0m[0000] " message-padded-to-44 " \n".
std::string plainEntry(std::string_view line) {
    // The first 'm' ends the colour sequence, so the level is the four characters after it. With
    // the message "Ready", an Info line becomes "INFO Ready".
    const auto levelStart = line.find('m') + 1;
    const std::string_view level = line.substr(levelStart, 4);
    const auto messageStart = line.find("] ") + 2;
    std::string_view message = line.substr(messageStart);
    if (message.ends_with(" \n")) {
        message.remove_suffix(2);
    }
    // Padding cannot be told from spaces that end the message itself, so both are dropped.
    while (!message.empty() && message.back() == ' ') {
        message.remove_suffix(1);
    }
    return std::string(level) + " " + std::string(message);
}

}  // namespace

LogCapture::LogCapture(bool debug)
    : LogCapture(debug ? util::log::Level::Debug : util::log::Level::Info) {}

LogCapture::LogCapture(util::log::Level level) {
    util::log::SetLevel(level);
    util::log::ResetStartTime();
    // The sink holds this object's address, so the destructor must remove it before the vectors
    // go. Both vectors grow by one per line and share their indexes.
    util::log::SetSink([this](std::string_view line) {
        lines.emplace_back(line);
        entries.push_back(plainEntry(line));
    });
    util::log::SetFatalHandler([] { throw FatalExit("fatal log entry"); });
}

LogCapture::~LogCapture() {
    util::log::SetSink({});
    util::log::SetFatalHandler({});
    util::log::SetLevel(util::log::Level::Info);
}

bool LogCapture::Has(const std::string& text) const {
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

std::string LogCapture::Text() const {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

std::string LogLines(std::initializer_list<std::pair<util::log::Level, std::string_view>> entries) {
    std::string text;
    for (const auto& [level, message] : entries) {
        text += util::log::FormatLine(level, 0, message);
    }
    return text;
}

StdoutCapture::StdoutCapture() {
    // Text buffered earlier belongs to the real standard output; unflushed, it would end up in the
    // capture.
    std::fflush(stdout);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trevlin-stdout-XXXXXX").string();
    fileFd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fileFd < 0) {
        std::perror("creating the standard output capture failed");
        std::abort();
    }
    // The open descriptor keeps the file alive without its name, so nothing is left behind even if
    // the test crashes.
    unlink(pattern.c_str());
    // The saved copy closes on exec, but descriptor 1 made by dup2 does not, so programs the test
    // starts write into the capture too.
    savedFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fileFd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    close(fileFd);
}

std::string StdoutCapture::Text() const {
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    while (true) {
        // Descriptor 1 shares its file offset with fileFd. pread leaves that offset alone, where
        // read would move the place of the next write.
        const ssize_t n = pread(fileFd, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace trevlin::test
