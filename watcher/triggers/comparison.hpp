// The comparison of a threshold trigger (cpu, thread, heap, conns), parsed once from the operator
// of its expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevlin::watcher::triggers {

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

/// Returns the limit as the value line shows it: the operator, a space and the limit followed by
/// unit ("> 80%", "< 200").
[[nodiscard]] std::string LimitText(Comparison comparison, std::int64_t limit,
                                    std::string_view unit = {});

/// Returns a share in percent as the value line shows it, one decimal ("93.4%").
[[nodiscard]] std::string PercentText(double percent);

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

}  // namespace trevlin::watcher::triggers
