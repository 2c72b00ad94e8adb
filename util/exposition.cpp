// Writing the Prometheus text exposition format.
#include "util/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/utf8.hpp"

namespace trevlin::util {
namespace {

/// U+FFFD, which stands for a byte that is not part of valid UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

/// Copies text into a UTF-8 form, escaping backslash and line feed, and the double quote when
/// quote is set.
std::string escape(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = CharacterLength(text, at);
        const char c = text[at];
        if (length == 1 && static_cast<unsigned char>(c) >= 0x80) {
            out += replacement;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }

std::string EscapeHelp(std::string_view text) { return escape(text, false); }

std::string FormatSampleValue(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // {fmt}'s default is the shortest form that reads back exactly, as the format asks of floats.
    return fmt::format("{}", value);
}

std::string FormatExposition(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& family : families) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.Name, EscapeHelp(family.Help),
                           family.Name, family.Type);
        for (const MetricSample& sample : family.Samples) {
            out += family.Name;
            if (!sample.Labels.empty()) {
                out += '{';
                bool first = true;
                for (const auto& [name, value] : sample.Labels) {
                    if (!first) {
                        out += ',';
                    }
                    first = false;
                    out += fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
                }
                out += '}';
            }
            out += ' ';
            out += FormatSampleValue(sample.Value);
            out += '\n';
        }
    }
    return out;
}

}  // namespace trevlin::util
