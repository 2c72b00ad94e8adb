// Log and standard-output capture for tests.
#include "tests/support/logCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace trevlin::test {

LogCapture::LogCapture(util::log::Level level) {
    util::log::SetLevel(level);
    util::log::ResetStartTime();
    util::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
    util::log::SetFatalHandler([] { throw FatalLogged{}; });
}

LogCapture::~LogCapture() {
    util::log::SetSink({});
    util::log::SetFatalHandler({});
    util::log::SetLevel(util::log::Level::Info);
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
    std::fflush(stdout);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/trevlin-stdout-XXXXXX";
    fileFd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fileFd < 0) {
        std::perror("creating the standard output capture failed");
        std::abort();
    }
    unlink(pattern.c_str());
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
