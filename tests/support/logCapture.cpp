// The log capture.
#include "tests/support/logCapture.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace trevlin::testing {
namespace {

// A line is "\x1b[NNm" LEVEL "\x1b[0m[0000] " message-padded-to-44 " \n".
std::string plainEntry(std::string_view line) {
    const auto levelStart = line.find('m') + 1;
    const std::string_view level = line.substr(levelStart, 4);
    const auto messageStart = line.find("] ") + 2;
    std::string_view message = line.substr(messageStart);
    if (message.ends_with(" \n")) {
        message.remove_suffix(2);
    }
    while (!message.empty() && message.back() == ' ') {
        message.remove_suffix(1);
    }
    return std::string(level) + " " + std::string(message);
}

}  // namespace

LogCapture::LogCapture(bool debug) {
    util::log::SetLevel(debug ? util::log::Level::Debug : util::log::Level::Info);
    util::log::SetSink([this](std::string_view line) { entries.push_back(plainEntry(line)); });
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

}  // namespace trevlin::testing
