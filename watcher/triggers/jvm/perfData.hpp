// The parser of a Java runtime's performance-data file: the prologue (magic, byte order, version)
// and the entry table (names, types, units, values). Pure code over the file's bytes; reading the
// file is the platform's job. Every length and offset in the file is checked against the bytes
// given before it is used, so any input gives a result or a reason, never a read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::watcher::triggers::jvm {

/// One entry of the table. The views point into the bytes given to ParsePerfData and live as
/// long as they do.
struct PerfDataEntry {
    std::string_view Name;
    char Type = 0;  ///< 'J' 64-bit integer, 'B' bytes, ...
    std::uint8_t Flags = 0;
    std::uint8_t Units = 0;          ///< 1 none, 2 bytes, 3 ticks, 4 events, 5 string, 6 hertz
    std::uint8_t Variability = 0;    ///< 1 constant, 2 monotonic, 3 variable
    std::uint32_t VectorLength = 0;  ///< 0 for a scalar
    /// The value of a scalar of type 'J'; empty for any other entry.
    std::optional<std::int64_t> Value;
    /// The elements of a vector of a known element type, raw; empty for a scalar.
    std::string_view Data;
};

/// The prologue's fields and the entries, in the file's order.
struct PerfData {
    bool BigEndian = false;
    std::uint8_t Major = 0;
    std::uint8_t Minor = 0;
    /// False while the runtime is still setting the file up.
    bool Accessible = false;
    std::uint32_t Used = 0;  ///< bytes in use, prologue included
    std::int64_t ModificationTime = 0;
    std::vector<PerfDataEntry> Entries;

    /// Returns the value of the first scalar 'J' entry with this name, or nothing.
    [[nodiscard]] std::optional<std::int64_t> Counter(std::string_view name) const;
};

/// The prologue's size in bytes; a file shorter than that is no performance-data file.
constexpr std::size_t PerfDataPrologueSize = 32;

/// Parses a performance-data file of major version 2. Fails, saying why, on a wrong magic, byte
/// order or version, and on an entry table that does not fit within the bytes in use (the
/// smaller of the prologue's "used" and the bytes given). An entry of an unknown type is kept
/// with its name but without a value.
[[nodiscard]] util::Result<PerfData> ParsePerfData(std::string_view file);
/// The entries would point into a string that is gone by the time they are read.
util::Result<PerfData> ParsePerfData(std::string&& file) = delete;

}  // namespace trevlin::watcher::triggers::jvm
