// The Prometheus text exposition format (version 0.0.4), as this tool writes it: metric families
// with their HELP and TYPE lines, label values escaped. Pure text; writing the file is the
// caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevlin::util {

/// One sample of a family: its labels, in order, and its value.
struct MetricSample {
    /// Label names and values. Names must be valid label names ([a-zA-Z_][a-zA-Z0-9_]*); values
    /// may hold any bytes.
    std::vector<std::pair<std::string, std::string>> Labels{};
    double Value = 0;
};

/// One metric family: every sample of one metric name.
struct MetricFamily {
    /// A valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
    std::string Name;
    /// What the metric means, in one line.
    std::string Help;
    /// "gauge", "counter" or "untyped".
    std::string Type;
    /// May be empty: the family is then written with its HELP and TYPE lines only.
    std::vector<MetricSample> Samples{};
};

/// Returns value as a label value is written between its double quotes: backslash, double quote
/// and line feed as \\, \" and \n, and each byte that is not part of valid UTF-8 as U+FFFD (a
/// reader refuses a label value that is not UTF-8).
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);

/// Returns text as a HELP line carries it: backslash and line feed as \\ and \n, and bytes that
/// are not valid UTF-8 as U+FFFD.
[[nodiscard]] std::string EscapeHelp(std::string_view text);

/// Returns value as a sample value is written: NaN, +Inf, -Inf, or the shortest decimal form
/// that reads back as the same double.
[[nodiscard]] std::string FormatSampleValue(double value);

/// Returns families in the text format: for each, "# HELP", "# TYPE" and one line per sample,
/// every line ending with a line feed. The names must be unique and valid; that is the caller's
/// to ensure.
[[nodiscard]] std::string FormatExposition(const std::vector<MetricFamily>& families);

}  // namespace trevlin::util
