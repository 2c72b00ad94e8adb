// The performance-data file parser: prologue first, then the entries one after the other, each
// length and offset checked against the bytes in use before it is followed.
#include "watcher/triggers/jvm/perfData.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trevlin::watcher::triggers::jvm {
namespace {

// Turns the raw bytes into a PerfData in one forward pass. ParsePerfData checks the prologue,
// builds a Reader for the byte order found there and walks the entries, handing the start and
// length of each to parseEntry. The Reader checks no bounds, so sizes are compared before it is
// called. Names and vector data stay views into the caller's buffer; only numbers are copied out.
// The first failure ends the parse and no partial table is returned.
constexpr unsigned char magic[] = {0xCA, 0xFE, 0xC0, 0xC0};
constexpr std::uint8_t supportedMajor = 2;
constexpr std::size_t entryHeaderSize = 20;

// Prologue field offsets.
constexpr std::size_t byteOrderAt = 4;
constexpr std::size_t majorAt = 5;
constexpr std::size_t minorAt = 6;
constexpr std::size_t accessibleAt = 7;
constexpr std::size_t usedAt = 8;
constexpr std::size_t modTimeAt = 16;
constexpr std::size_t entryOffsetAt = 24;
constexpr std::size_t entryCountAt = 28;

// Entry header field offsets, from the entry's start.
constexpr std::size_t entryLengthAt = 0;
constexpr std::size_t nameOffsetAt = 4;
constexpr std::size_t vectorLengthAt = 8;
constexpr std::size_t typeAt = 12;
constexpr std::size_t flagsAt = 13;
constexpr std::size_t unitsAt = 14;
constexpr std::size_t variabilityAt = 15;
constexpr std::size_t dataOffsetAt = 16;

// Reads the file's integers in its own byte order. The caller has checked that the bytes exist.
class Reader {
public:
    Reader(std::string_view file, bool big) : bytes(file), bigEndian(big) {}

    [[nodiscard]] std::uint8_t U8(std::size_t at) const {
        return static_cast<std::uint8_t>(bytes[at]);
    }
    // Builds the number from its most significant byte down, so the byte order only decides which
    // index is read first. The bytes 01 02 00 00 give 0x01020000 in big-endian order and
    // 0x00000201 in little-endian order. A width above 8 would shift the leading bytes out.
    [[nodiscard]] std::uint64_t Unsigned(std::size_t at, std::size_t width) const {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = bigEndian ? at + i : at + width - 1 - i;
            n = (n << 8) | U8(index);
        }
        return n;
    }
    [[nodiscard]] std::uint32_t U32(std::size_t at) const {
        return static_cast<std::uint32_t>(Unsigned(at, 4));
    }
    // The cast keeps the bit pattern, so eight 0xFF bytes read as -1 and a counter can come out
    // negative; RequiredCounter rejects those.
    [[nodiscard]] std::int64_t I64(std::size_t at) const {
        return static_cast<std::int64_t>(Unsigned(at, 8));
    }

private:
    std::string_view bytes;
    bool bigEndian;
};

// The size of one element of a type, 0 for a type this parser does not know.
std::size_t elementSize(char type) {
    switch (type) {
        case 'B':
        case 'Z':
            return 1;
        case 'C':
        case 'S':
            return 2;
        case 'I':
        case 'F':
            return 4;
        case 'J':
        case 'D':
            return 8;
        default:
            return 0;
    }
}

util::Result<PerfDataEntry> parseEntry(const Reader& in, std::string_view bytes, std::size_t start,
                                       std::size_t length) {
    PerfDataEntry entry;
    const std::uint32_t nameOffset = in.U32(start + nameOffsetAt);
    // The name may not overlap the fixed header and must have at least one byte left. This also
    // keeps the unsigned length - nameOffset below from wrapping.
    if (nameOffset < entryHeaderSize || nameOffset >= length) {
        return util::Fail(
            fmt::format("name offset {} outside the entry of {} bytes", nameOffset, length));
    }
    const std::string_view rest = bytes.substr(start + nameOffset, length - nameOffset);
    // The search stops at the entry's end, so an unterminated name cannot run on into the next
    // entry.
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) {
        return util::Fail("name without its terminating zero byte");
    }
    entry.Name = rest.substr(0, nul);
    entry.VectorLength = in.U32(start + vectorLengthAt);
    entry.Type = static_cast<char>(in.U8(start + typeAt));
    entry.Flags = in.U8(start + flagsAt);
    entry.Units = in.U8(start + unitsAt);
    entry.Variability = in.U8(start + variabilityAt);

    const std::size_t size = elementSize(entry.Type);
    // Without an element size the data's extent cannot be checked, so its offset is not even read.
    // The entry still counts as a success, and the walk goes on by its length.
    if (size == 0) {
        return entry;
    }
    const std::uint32_t dataOffset = in.U32(start + dataOffsetAt);
    // A vector of zero elements is a scalar: one element.
    const std::uint64_t dataSize =
        static_cast<std::uint64_t>(entry.VectorLength == 0 ? 1 : entry.VectorLength) * size;
    // The offset is compared with length before the subtraction, which would otherwise wrap. In an
    // entry of 48 bytes, a scalar 'J' at offset 40 just fits (8 of 8 bytes left); at 41 only 7 are
    // left and it fails.
    if (dataOffset < entryHeaderSize || dataOffset > length || dataSize > length - dataOffset) {
        return util::Fail(fmt::format("{} data bytes at offset {} outside the entry of {} bytes",
                                      dataSize, dataOffset, length));
    }
    const std::size_t dataStart = start + dataOffset;
    if (entry.VectorLength == 0) {
        // Scalars of the other known types pass the same bounds check but leave Value empty.
        if (entry.Type == 'J') {
            entry.Value = in.I64(dataStart);
        }
    } else {
        entry.Data = bytes.substr(dataStart, static_cast<std::size_t>(dataSize));
    }
    return entry;
}

}  // namespace

std::optional<std::int64_t> PerfData::Counter(std::string_view name) const {
    for (const auto& entry : Entries) {
        // An entry of this name without a Value is passed over, so a later scalar 'J' of the same
        // name is still found.
        if (entry.Name == name && entry.Value) {
            return entry.Value;
        }
    }
    return std::nullopt;
}

util::Result<PerfData> ParsePerfData(std::string_view file) {
    // Covers the fixed-offset prologue reads below, the last of which ends at 28 + 4 = 32.
    if (file.size() < PerfDataPrologueSize) {
        return util::Fail(fmt::format("{} bytes, fewer than the prologue's {}", file.size(),
                                      PerfDataPrologueSize));
    }
    for (std::size_t i = 0; i < sizeof magic; ++i) {
        // Plain char may be signed, and 0xCA would then compare as a negative number and never
        // match.
        if (static_cast<unsigned char>(file[i]) != magic[i]) {
            return util::Fail("no performance-data magic");
        }
    }
    PerfData out;
    // Taken straight from the bytes because the Reader cannot be built until the order is known.
    const auto order = static_cast<std::uint8_t>(file[byteOrderAt]);
    if (order > 1) {
        return util::Fail(fmt::format("unknown byte order {}", order));
    }
    out.BigEndian = order == 0;
    const Reader in(file, out.BigEndian);
    out.Major = in.U8(majorAt);
    out.Minor = in.U8(minorAt);
    if (out.Major != supportedMajor) {
        return util::Fail(fmt::format("unsupported version {}.{}", out.Major, out.Minor));
    }
    // Only recorded here; PerfDataSource::Read is what refuses a file that is not accessible yet.
    out.Accessible = in.U8(accessibleAt) != 0;
    out.Used = in.U32(usedAt);
    out.ModificationTime = in.I64(modTimeAt);
    const std::uint32_t first = in.U32(entryOffsetAt);
    const std::uint32_t count = in.U32(entryCountAt);

    // Entries lie within the bytes in use; a file read short of them is bounded by what was read.
    const std::size_t limit = std::min<std::size_t>(out.Used, file.size());
    if (first < PerfDataPrologueSize || first > limit) {
        return util::Fail(
            fmt::format("first entry at offset {} outside the {} bytes in use", first, limit));
    }
    // Every entry takes at least its header, which bounds what a hostile count can reserve.
    out.Entries.reserve(std::min<std::size_t>(count, (limit - first) / entryHeaderSize));
    std::size_t start = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        // start never passes limit, since each length was checked against the rest before being
        // added, so this subtraction cannot wrap.
        if (limit - start < entryHeaderSize) {
            return util::Fail(fmt::format("entry {} at offset {} runs past the {} bytes in use", i,
                                          start, limit));
        }
        const std::uint32_t length = in.U32(start + entryLengthAt);
        // The lower bound makes the walk advance by at least 20 bytes each time and covers
        // parseEntry's header reads. With 28 bytes left, a length of 28 is accepted and a further
        // entry then fails the check above.
        if (length < entryHeaderSize || length > limit - start) {
            return util::Fail(fmt::format("entry {} at offset {} has length {} ({} bytes in use)",
                                          i, start, length, limit));
        }
        auto entry = parseEntry(in, file, start, length);
        if (!entry) {
            return util::Fail(
                fmt::format("entry {} at offset {}: {}", i, start, entry.error().Message));
        }
        out.Entries.push_back(*entry);
        start += length;
    }
    return out;
}

}  // namespace trevlin::watcher::triggers::jvm
