// A scripted terminal: hands out prepared input chunks, records what is drawn and how raw mode was
// used. When the script runs out the input has ended.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/terminal.hpp"

namespace trevlin::fakes {

class FakeTerminal final : public platform::Terminal {
public:
    explicit FakeTerminal(std::vector<std::string> chunks = {}, int width = 80)
        : input(chunks.begin(), chunks.end()), columns(width) {}

    bool IsTerminal() override { return Interactive; }
    util::Result<void> EnterRawMode() override {
        ++RawEntered;
        Raw = true;
        return {};
    }
    void LeaveRawMode() override {
        if (Raw) {
            ++RawLeft;
        }
        Raw = false;
    }
    util::Result<std::string> Read() override {
        ++Reads;
        if (input.empty()) {
            return std::string();
        }
        std::string chunk = std::move(input.front());
        input.pop_front();
        return chunk;
    }
    void Write(std::string_view text) override { Output += text; }
    int Width() override { return columns; }

    bool Interactive = true;
    bool Raw = false;
    int RawEntered = 0;
    int RawLeft = 0;
    int Reads = 0;
    std::string Output;

private:
    std::deque<std::string> input;
    int columns;
};

}  // namespace trevlin::fakes
