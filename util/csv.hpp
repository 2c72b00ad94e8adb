// Comma-separated records as list options carry them: one record per option value, fields
// separated by commas, double-quoted fields keeping commas and doubled quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::util {

/// Reads one comma-separated record. A field enclosed in double quotes keeps its commas and line
/// breaks, and a doubled double quote inside it stands for one. An empty text gives no fields;
/// one line break (LF or CRLF) at the very end is taken as the end of the record.
/// Fails, naming the column, on a double quote inside an unquoted field, on text after a closing
/// quote other than a comma, on a quote left open, and on a line break outside quotes, which would
/// start a second record.
[[nodiscard]] Result<std::vector<std::string>> ReadCsvRecord(std::string_view text);

/// Writes one record: fields joined by commas, a field enclosed in double quotes (with its double
/// quotes doubled) when it holds a comma, a double quote or a line break, or begins with white
/// space.
[[nodiscard]] std::string WriteCsvRecord(const std::vector<std::string>& fields);

}  // namespace trevlin::util
