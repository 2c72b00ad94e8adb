// Fuzz target for the JSON form of a runtime record, whose texts another user chooses (a command
// line, a home directory). Whatever the bytes, the form holds no raw control character inside a
// text (C0, DEL or C1: a terminal acts on them), and it reads back as JSON; a text that is valid
// UTF-8 reads back unchanged.
//
// Input: the text put in the record's command line and home.
//
// fuzz-sources: processlocator/varnProcess.cpp util/text.cpp util/utf8.cpp util/result.cpp
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "processlocator/varnProcess.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

namespace {

// Whether text is valid UTF-8, as the JSON library judges it.
bool validUtf8(const std::string& text) {
    try {
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    trevlin::processlocator::VarnProcess record;
    record.Pid = 4242;
    record.Cmd = text;
    record.VarnHome = text;
    const std::string json = record.ToJSON();
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        // The layout's own line breaks and tabs are the only control bytes.
        Check(byte >= 0x20 || byte == '\n' || byte == '\t', "a raw C0 control in the JSON");
        Check(byte != 0x7F, "a raw DEL in the JSON");
        if (byte == 0xC2 && i + 1 < json.size()) {
            const auto next = static_cast<unsigned char>(json[i + 1]);
            Check(next < 0x80 || next > 0x9F, "a raw C1 control in the JSON");
        }
    }
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    Check(!parsed.is_discarded(), "the JSON does not read back");
    if (validUtf8(text)) {
        Check(parsed["varn_cmd"] == text, "a valid command line changed");
        Check(parsed["varn_home"] == text, "a valid home changed");
    }
    return 0;
}
