// The comparison of a threshold trigger (cpu, thread, heap, conns), parsed once from the operator
// of its expression.
#pragma once

#include <optional>
#include <string_view>

namespace trevlin::watcher {

/// The operators a trigger expression may hold. The threshold triggers fire only on the strict
/// comparisons; Equal is parsed so that such a trigger can be built, described and refused at
/// each check, as the expression language allows it.
enum class Comparison { Above, Below, Equal };

/// Returns the comparison written as ">", "<" or "="; nothing for any other text.
[[nodiscard]] std::optional<Comparison> ParseComparison(std::string_view symbol);

/// Returns the operator as written in an expression: ">", "<" or "=".
[[nodiscard]] std::string_view Symbol(Comparison comparison);

/// Returns whether a threshold trigger fires with this comparison at all: Above and Below.
[[nodiscard]] constexpr bool IsStrict(Comparison comparison) {
    return comparison == Comparison::Above || comparison == Comparison::Below;
}

/// Returns whether value stands to limit as the comparison says: strictly above, strictly below,
/// or equal.
template <typename T>
[[nodiscard]] constexpr bool Holds(Comparison comparison, T value, T limit) {
    switch (comparison) {
        case Comparison::Above:
            return value > limit;
        case Comparison::Below:
            return value < limit;
        case Comparison::Equal:
            return value == limit;
    }
    return false;
}

}  // namespace trevlin::watcher
