// Parsing and writing the operators of threshold triggers.
#include "watcher/comparison.hpp"

namespace trevlin::watcher {

// Maps a threshold operator to its enumerator and back; the match is on the whole text, so ">=" or
// an empty string gives nothing.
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
    // Reached only by a value outside the three enumerators.
    return "?";
}

}  // namespace trevlin::watcher
