// Fuzz target for the comma-separated records that list options (--trigger) carry. Any text must
// read or fail with a column-naming reason, without a crash; fields that were read, written back,
// must read the same again; and any list of fields, written, must read back as itself (a lone
// empty field, which writes as empty text, reads as no field at all).
//
// Input: the first byte picks the mode. Odd: the rest is one option value. Even: the rest is a
// list of fields separated by zero bytes.
//
// fuzz-sources: util/csv.cpp util/result.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/csv.hpp"

using trevlin::fuzz::Check;
using trevlin::util::ReadCsvRecord;
using trevlin::util::WriteCsvRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));

    if (in.Byte() % 2 == 1) {
        const auto fields = ReadCsvRecord(in.Rest());
        if (!fields) {
            Check(fields.error().Message.rfind("parse error on column ", 0) == 0,
                  "a failure that names no column");
            return 0;
        }
        const auto again = ReadCsvRecord(WriteCsvRecord(*fields));
        Check(again.has_value(), "written-back fields do not read");
        Check(
            *again == *fields || (fields->size() == 1 && fields->front().empty() && again->empty()),
            "written-back fields read differently");
        return 0;
    }

    std::vector<std::string> fields;
    std::string_view rest = in.Rest();
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        fields.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    const auto read = ReadCsvRecord(WriteCsvRecord(fields));
    Check(read.has_value(), "a written record does not read");
    if (fields.size() == 1 && fields.front().empty()) {
        Check(read->empty(), "a lone empty field read as something");
    } else {
        Check(*read == fields, "a written record read back differently");
    }
    return 0;
}
