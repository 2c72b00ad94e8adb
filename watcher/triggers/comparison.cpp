// Parsing and writing the operators of threshold triggers.
#include "watcher/triggers/comparison.hpp"

#include <fmt/format.h>

namespace trevlin::watcher::triggers {

// Translates between threshold operators and their text, and formats limits and percentages for
// display. ParseComparison matches the whole text, so ">=" or "> " gives nothing.
std::optional<Comparison> ParseComparison(std::string_view symbol) {
    if (symbol == ">") {
        return Comparison::Above;
    }
    if (symbol == "<") {
        return Comparison::Below;
    }
    if (symbol == "=") {
        return Comparison::Equal;
    }
    return std::nullopt;
}

std::string_view Symbol(Comparison comparison) {
    switch (comparison) {
        case Comparison::Above:
            return ">";
        case Comparison::Below:
            return "<";
        case Comparison::Equal:
            return "=";
    }
    // Reached only by a value outside the enumerators. ParseComparison does not accept "?", so
    // such a text can't be read back as an operator.
    return "?";
}

std::string LimitText(Comparison comparison, std::int64_t limit, std::string_view unit) {
    return fmt::format("{} {}{}", Symbol(comparison), limit, unit);
}

std::string PercentText(double percent) { return fmt::format("{:.1f}%", percent); }

}  // namespace trevlin::watcher::triggers
