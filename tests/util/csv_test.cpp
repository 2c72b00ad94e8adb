/*
 * Checks reading a single CSV record into fields and writing fields back as a record. Each test
 * runs a table of cases: well-formed texts with their fields, malformed texts with the exact error
 * message, and field lists with their written form. The writing test also feeds its output to the
 * reader, so the two functions must agree on quoting.
 */
#include "util/csv.hpp"

#include <gtest/gtest.h>

namespace trevlin::util {
namespace {

using Fields = std::vector<std::string>;

// An empty text has no fields, but a pair of quotes is one empty field. A trailing comma adds an
// empty last field, so "a,,b," gives four. One line end after the record, LF or CR LF, is dropped,
// while a line feed inside quotes is kept.
TEST(ReadCsvRecord, ReadsWellFormedRecords) {
    const struct {
        std::string_view text;
        Fields fields;
    } cases[] = {
        {"", {}},
        {"cpu>80", {"cpu>80"}},
        {"cpu>80,heap>90", {"cpu>80", "heap>90"}},
        {R"("cron=0,30 * * * *",time=60)", {"cron=0,30 * * * *", "time=60"}},
        {R"("script=echo ""hi""")", {R"(script=echo "hi")"}},
        {R"("")", {""}},
        {"a,,b,", {"a", "", "b", ""}},
        {" cpu>80 , x", {" cpu>80 ", " x"}},  // spaces belong to the field
        {"\"two\nlines\"", {"two\nlines"}},
        {"cpu>80\n", {"cpu>80"}},
        {"cpu>80\r\n", {"cpu>80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fields = ReadCsvRecord(c.text);
        ASSERT_TRUE(fields.has_value()) << fields.error().Message;
        EXPECT_EQ(*fields, c.fields);
    }
}

// Columns count from 1. The twelve characters of "script=echo " put the bare quote in column 13,
// and a quoted field that is never closed is reported one past the end: column 6 for five
// characters.
TEST(ReadCsvRecord, RejectsMalformedRecords) {
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {R"(script=echo "hi")", "parse error on column 13: bare \" in non-quoted-field"},
        {R"("open)", "parse error on column 6: extraneous or missing \" in quoted-field"},
        {R"("closed"x)", "parse error on column 9: extraneous or missing \" in quoted-field"},
        {R"( "late")", "parse error on column 2: bare \" in non-quoted-field"},
        {"cpu>80\nheap>90", "parse error on column 7: line break outside a quoted field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fields = ReadCsvRecord(c.text);
        ASSERT_FALSE(fields.has_value());
        EXPECT_EQ(fields.error().Message, c.message);
    }
}

// A comma, a quote, a line break or a leading space brings quotes; a trailing space does not.
TEST(WriteCsvRecord, QuotesOnlyWhatNeedsItAndReadsBack) {
    const struct {
        Fields fields;
        std::string_view text;
    } cases[] = {
        {{"cpu>80", "heap>90"}, "cpu>80,heap>90"},
        {{"cron=0,30 * * * *"}, R"("cron=0,30 * * * *")"},
        {{R"(script=echo "hi")"}, R"("script=echo ""hi""")"},
        {{" lead", "trail "}, R"(" lead",trail )"},
        {{"a\nb"}, "\"a\nb\""},
        {{"", "x"}, ",x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WriteCsvRecord(c.fields), c.text);
        EXPECT_EQ(ReadCsvRecord(WriteCsvRecord(c.fields)).value(), c.fields);
    }
}

}  // namespace
}  // namespace trevlin::util
