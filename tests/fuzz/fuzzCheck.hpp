// Helpers shared by the fuzz targets: a check that survives release builds, and a small
// deterministic source of numbers drawn from the fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace trevlin::fuzz {

/// Aborts with the message when the condition does not hold, so libFuzzer keeps the input.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

/// Hands out the input's bytes one value at a time; zeros once it runs dry.
class Bytes {
public:
    explicit Bytes(std::string_view data) : rest(data) {}

    /// Returns the next byte.
    std::uint8_t Byte() {
        if (rest.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }

    /// Returns the next eight bytes as one number.
    std::uint64_t Number() {
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) {
            n = (n << 8) | Byte();
        }
        return n;
    }

    /// Returns up to `max` of the next bytes as text.
    std::string_view Text(std::size_t max) {
        const std::size_t n = rest.size() < max ? rest.size() : max;
        const std::string_view out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }

    /// Returns what is left.
    [[nodiscard]] std::string_view Rest() const { return rest; }

private:
    std::string_view rest;
};

}  // namespace trevlin::fuzz
