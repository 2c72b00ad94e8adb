// The performance-data parser on files captured from JDK 17 runtimes (with the jstat output taken
// at the same moment), on made files in both byte orders, and on hostile files whose lengths and
// offsets point outside what they hold.
#include "watcher/triggers/jvm/perfData.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "watcher/triggers/triggerHeap.hpp"

namespace trevlin::watcher::triggers::jvm {
namespace {

// Checks the performance-data parser from three sides. Captured files are parsed, turned into heap
// columns and compared with the jstat tables stored beside them. Files made by a builder cover
// both byte orders and odd but readable content, and spoiled copies of a good file must each be
// refused with a reason. Accepted files go through ParsePerfData, whose result is checked for
// success before its entries or counters are read. The helper here yields an empty string when a
// fixture cannot be opened, so a missing file shows up as a failed expectation, not as an error of
// its own.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TREVLIN_FIXTURES_DIR) + "/perfData/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each captured file read back gives the figures jstat printed from the same runtime at once.
TEST(PerfData, CapturedFilesGiveTheFiguresJstatPrinted) {
    const test::LogCapture log;  // jstat's "-" placeholders are logged as unparsable
    for (const std::string collector : {"g1", "parallel", "serial"}) {
        SCOPED_TRACE(collector);
        const std::string bytes = fixture(collector + ".hsperfdata");
        // Catches a missing or cut fixture before the parser sees it; fixture() returns no bytes
        // for a file it cannot open.
        ASSERT_EQ(bytes.size(), 32768U);
        const auto data = ParsePerfData(bytes);
        ASSERT_TRUE(data) << data.error().Message;
        EXPECT_FALSE(data->BigEndian);
        EXPECT_EQ(data->Major, 2);
        EXPECT_TRUE(data->Accessible);
        EXPECT_GT(data->Entries.size(), 100U);
        EXPECT_LE(data->Used, bytes.size());

        // Two tables are needed: the generations' minima and maxima are columns of -gccapacity,
        // while the used sizes of eden and the old generation are columns of -gc.
        const auto capacity = ParseJStat("-gccapacity", fixture(collector + ".gccapacity"));
        const auto gc = ParseJStat("-gc", fixture(collector + ".gc"));
        ASSERT_TRUE(capacity && gc);
        const auto columns = HeapColumns(*data);
        ASSERT_TRUE(columns) << columns.error().Message;
        for (const std::string name : {"NGCMN", "NGCMX", "OGCMN", "OGCMX"}) {
            EXPECT_EQ(columns->at(name), capacity->at(name)) << name;
        }
        for (const std::string name : {"EU", "OU"}) {
            EXPECT_EQ(columns->at(name), gc->at(name)) << name;
        }
        // A text entry comes through whole.
        bool sawCommand = false;
        // The entry is looked for by hand because Counter() gives nothing for text entries.
        for (const auto& entry : data->Entries) {
            if (entry.Name == "sun.rt.javaCommand") {
                sawCommand =
                    entry.Type == 'B' && entry.Data.find("SampleRuntime") != std::string::npos;
            }
        }
        EXPECT_TRUE(sawCommand);
    }
}

// Under G1 the raw minima are a few bytes and the raw maxima a few bytes apart; only the printed
// figures make them 0 and equal, which the region rule of the heap maximum needs.
TEST(PerfData, G1CountersNeedTheirPrintedFigures) {
    const std::string bytes = fixture("g1.hsperfdata");
    const auto data = ParsePerfData(bytes);
    ASSERT_TRUE(data);
    const auto youngMin = data->Counter("sun.gc.generation.0.minCapacity");
    const auto youngMax = data->Counter("sun.gc.generation.0.maxCapacity");
    const auto oldMax = data->Counter("sun.gc.generation.1.maxCapacity");
    ASSERT_TRUE(youngMin && youngMax && oldMax);
    // These two checks pin the fixture's raw values. If the minimum were already 0 or the maxima
    // already equal, the column checks below would pass without any rounding having taken place.
    EXPECT_GT(*youngMin, 0);
    EXPECT_NE(*youngMax, *oldMax);
    const auto columns = HeapColumns(*data);
    ASSERT_TRUE(columns);
    // jstat prints kilobytes with one decimal, so a raw minimum of 24 bytes, for example, is 0.02
    // KB and appears as 0.0.
    EXPECT_EQ(columns->at("NGCMN"), 0);
    EXPECT_EQ(columns->at("NGCMX"), columns->at("OGCMX"));
}

TEST(PerfData, ReadsMadeFilesInBothByteOrders) {
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        test::PerfDataBuilder b;
        b.BigEndian = bigEndian;
        b.Minor = 7;
        b.FileSize = 4096;
        // The counters probe the edges of a signed 64-bit value: 256 MiB plus 24 bytes, a negative
        // number, and the smallest one under an empty name. The text entry sits second, which the
        // index used below relies on.
        b.Counter("sun.gc.generation.0.maxCapacity", 268435480)
            .Text("java.property.java.vm.name", "OpenJDK 64-Bit Server VM")
            .Counter("negative", -5, 4)
            .Counter("", INT64_MIN);
        const std::string bytes = b.Build();
        const auto data = ParsePerfData(bytes);
        ASSERT_TRUE(data) << data.error().Message;
        EXPECT_EQ(data->BigEndian, bigEndian);
        EXPECT_EQ(data->Minor, 7);
        // Not set in this test, so the figure has to come from the builder's own default.
        EXPECT_EQ(data->ModificationTime, 12345);
        // Stops the test here if an entry is lost, since the checks below index into the list.
        ASSERT_EQ(data->Entries.size(), 4U);
        EXPECT_EQ(data->Counter("sun.gc.generation.0.maxCapacity"), 268435480);
        EXPECT_EQ(data->Counter("negative"), -5);
        EXPECT_EQ(data->Counter(""), INT64_MIN);
        // A text entry and an absent name look the same to a caller of Counter(): neither has a
        // value.
        EXPECT_EQ(data->Counter("java.property.java.vm.name"), std::nullopt);
        EXPECT_EQ(data->Counter("absent"), std::nullopt);
        const auto& text = data->Entries[1];
        EXPECT_EQ(text.Type, 'B');
        EXPECT_EQ(text.Units, 5);
        // The text has 24 characters and its closing zero byte is counted too, which makes 25.
        EXPECT_EQ(text.VectorLength, 25U);
        // The length is given explicitly because a view built from the bare literal would stop
        // before the zero byte, which the entry's data keeps.
        EXPECT_EQ(text.Data, std::string_view("OpenJDK 64-Bit Server VM\0", 25));
        EXPECT_EQ(data->Entries[2].Units, 4);
    }
}

TEST(PerfData, RefusesHostileFiles) {
    test::PerfDataBuilder b;
    b.Counter("a.counter", 1).Text("a.text", "abc").Counter("b.counter", 2);
    const std::string good = b.Build();
    const std::size_t second = b.EntryAt(1);
    const std::size_t third = b.EntryAt(2);

    struct Case {
        std::string name;
        std::function<void(std::string&)> spoil;
        std::string error;  // the start of the reason
    };
    // Builds a spoiler that overwrites one field. The offset, value and width are captured by copy
    // because they are gone once this call returns; the builder is captured by reference and
    // outlives the cases.
    const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width = 4) {
        return [=, &b](std::string& bytes) { b.Put(bytes, at, value, width); };
    };
    // In the prologue, offset 8 holds the used size, 24 the first entry's offset and 28 the entry
    // count. Within an entry, 0 is its length, 4 the name offset, 8 the vector length, 12 the type
    // and 16 the data offset, after which the 20-byte header ends. Entries are numbered from 0, so
    // a count of 4 over three entries fails at entry 3. The huge values target overflow:
    // 0xFFFFFFF8 added to an offset of 40 wraps to 32 in 32 bits, which a bounds check in that
    // width would accept.
    const std::vector<Case> cases = {
        {"empty", [](std::string& f) { f.clear(); }, "0 bytes, fewer than the prologue's 32"},
        {"short of the prologue", [](std::string& f) { f.resize(31); }, "31 bytes"},
        {"wrong magic", [](std::string& f) { f[0] = 'x'; }, "no performance-data magic"},
        {"magic in the other order", [](std::string& f) { std::swap(f[0], f[3]); },
         "no performance-data magic"},
        {"unknown byte order", [](std::string& f) { f[4] = 2; }, "unknown byte order 2"},
        {"version 1", [](std::string& f) { f[5] = 1; }, "unsupported version 1.0"},
        {"first entry inside the prologue", put(24, 31), "first entry at offset 31"},
        {"first entry past the end", put(24, 1u << 20), "first entry at offset 1048576"},
        {"used cuts the last entry", put(8, third + 8), "entry 2 at offset"},
        {"file cut inside an entry", [&](std::string& f) { f.resize(second + 10); }, "entry 1"},
        {"count beyond the entries", put(28, 4), "entry 3 at offset"},
        {"huge count", put(28, 0xFFFFFFFF), "entry 3 at offset"},
        {"zero entry length", put(second, 0), "entry 1 at offset"},
        {"entry length short of its header", put(second, 19), "entry 1 at offset"},
        {"entry length past the end", put(second, 0xFFFFFFF8), "entry 1 at offset"},
        {"name offset inside the header", put(second + 4, 3), "entry 1 at offset"},
        {"name offset past the entry", put(second + 4, 0x7FFFFFFF), "entry 1 at offset"},
        {"name without its zero byte",
         [&](std::string& f) {
             // Overwrites everything after the header up to the next entry, padding and data
             // included, so that no zero byte is left in the entry to end the name.
             for (std::size_t i = second + 20; i < third; ++i) {
                 f[i] = 'n';
             }
         },
         "entry 1 at offset"},
        {"data offset past the entry", put(second + 16, 0xFFFFFFF0), "entry 1 at offset"},
        {"vector longer than the entry", put(second + 8, 0xFFFFFFFF), "entry 1 at offset"},
        {"counter's data across the entry's end", put(third + 16, 36), "entry 2 at offset"},
    };
    // The unspoiled file must parse; otherwise the cases could be refused for a reason other than
    // the one they plant.
    ASSERT_TRUE(ParsePerfData(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.spoil(bytes);
        const auto data = ParsePerfData(bytes);
        ASSERT_FALSE(data);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the message is free to vary.
        EXPECT_EQ(data.error().Message.rfind(c.error, 0), 0U) << data.error().Message;
    }
}

TEST(PerfData, KeepsWhatItCanReadAndSkipsWhatItDoesNotKnow) {
    test::PerfDataBuilder b;
    b.FileSize = 1024;
    b.Counter("first", 1).Counter("second", 2);
    const std::size_t second = b.EntryAt(1);

    // No entries yet, as in a file the runtime has only begun to fill.
    std::string bytes = b.Build();
    // Only the count changes and both entries' bytes stay in place, so the parser must go by the
    // count and not by what follows the prologue.
    b.Put(bytes, test::PerfDataBuilder::CountAt, 0, 4);
    auto data = ParsePerfData(bytes);
    ASSERT_TRUE(data) << data.error().Message;
    EXPECT_TRUE(data->Entries.empty());

    // An unknown type keeps its name and has no value.
    bytes = b.Build();
    // The type is a single byte, so it can be set directly whatever the byte order.
    bytes[second + 12] = 'Q';
    data = ParsePerfData(bytes);
    ASSERT_TRUE(data) << data.error().Message;
    ASSERT_EQ(data->Entries.size(), 2U);
    EXPECT_EQ(data->Entries[1].Name, "second");
    EXPECT_EQ(data->Counter("second"), std::nullopt);

    // A counter that is a vector is no scalar value.
    bytes = b.Build();
    // A scalar has vector length 0. Length 1 makes this a vector of one element, which Counter()
    // refuses although its eight bytes are still kept as data.
    b.Put(bytes, second + 8, 1, 4);
    data = ParsePerfData(bytes);
    ASSERT_TRUE(data) << data.error().Message;
    EXPECT_EQ(data->Counter("second"), std::nullopt);
    EXPECT_EQ(data->Entries[1].Data.size(), 8U);

    // Not yet set up: parsed, and said so.
    b.Accessible = false;
    bytes = b.Build();
    data = ParsePerfData(bytes);
    ASSERT_TRUE(data);
    // A successful parse does not mean that the runtime has finished setting the file up; that is
    // told by this flag alone.
    EXPECT_FALSE(data->Accessible);
}

}  // namespace
}  // namespace trevlin::watcher::triggers::jvm
