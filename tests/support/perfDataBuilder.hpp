// Makes performance-data files for tests and fuzzing, laid out the way the Java runtime lays them
// out: a 32-byte prologue, then entries of a 20-byte header, the name with its zero byte, and the
// data aligned to 8 bytes. Header-only, so the fuzz targets can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevlin::test {

class PerfDataBuilder {
public:
    /// Offsets that tests poke at to make a file hostile.
    static constexpr std::size_t PrologueSize = 32;
    static constexpr std::size_t UsedAt = 8;
    static constexpr std::size_t FirstEntryAt = 24;
    static constexpr std::size_t CountAt = 28;
    static constexpr std::size_t EntryHeaderSize = 20;

    bool BigEndian = false;
    std::uint8_t Major = 2;
    std::uint8_t Minor = 0;
    bool Accessible = true;
    /// The file's size; the bytes after the last entry are zero. 0: just big enough.
    std::size_t FileSize = 0;

    /// Adds a scalar 64-bit counter (type 'J', units bytes unless told otherwise).
    PerfDataBuilder& Counter(std::string name, std::int64_t value, std::uint8_t units = 2) {
        items.push_back({std::move(name), 'J', units, 0, value, {}, false});
        return *this;
    }
    /// Adds a byte vector (type 'B', units string), as the runtime stores its texts.
    PerfDataBuilder& Text(std::string name, std::string_view text) {
        std::string data(text);
        data.push_back('\0');
        items.push_back({std::move(name), 'B', 5, static_cast<std::uint32_t>(data.size()), 0,
                         std::move(data), true});
        return *this;
    }

    [[nodiscard]] std::string Build() const {
        std::string out(PrologueSize, '\0');
        for (const auto& item : items) {
            std::string entry(EntryHeaderSize, '\0');
            entry += item.Name;
            entry.push_back('\0');
            entry.resize(align(entry.size()), '\0');
            const std::size_t dataOffset = entry.size();
            entry += item.Vector ? item.Data : Encode(static_cast<std::uint64_t>(item.Value), 8);
            entry.resize(align(entry.size()), '\0');
            Put(entry, 0, entry.size(), 4);
            Put(entry, 4, EntryHeaderSize, 4);
            Put(entry, 8, item.VectorLength, 4);
            entry[12] = item.Type;
            entry[13] = 0;
            entry[14] = static_cast<char>(item.Units);
            entry[15] = static_cast<char>(item.Vector ? 1 : 3);
            Put(entry, 16, dataOffset, 4);
            out += entry;
        }
        const std::size_t used = out.size();
        if (FileSize > out.size()) {
            out.resize(FileSize, '\0');
        }
        const unsigned char magic[] = {0xCA, 0xFE, 0xC0, 0xC0};
        for (std::size_t i = 0; i < 4; ++i) {
            out[i] = static_cast<char>(magic[i]);
        }
        out[4] = BigEndian ? 0 : 1;
        out[5] = static_cast<char>(Major);
        out[6] = static_cast<char>(Minor);
        out[7] = Accessible ? 1 : 0;
        Put(out, UsedAt, used, 4);
        Put(out, 12, 0, 4);
        Put(out, 16, 12345, 8);
        Put(out, FirstEntryAt, PrologueSize, 4);
        Put(out, CountAt, items.size(), 4);
        return out;
    }

    /// Writes an integer of `width` bytes at `at`, in this builder's byte order.
    void Put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) const {
        const std::string encoded = Encode(value, width);
        bytes.replace(at, width, encoded);
    }

    /// Returns the offset of the n-th entry (from 0) in what Build makes.
    [[nodiscard]] std::size_t EntryAt(std::size_t n) const {
        const std::string built = Build();
        std::size_t at = PrologueSize;
        for (std::size_t i = 0; i < n; ++i) {
            at += Read(built, at, 4);
        }
        return at;
    }

    /// Reads an integer of `width` bytes at `at`, in this builder's byte order.
    [[nodiscard]] std::uint64_t Read(std::string_view bytes, std::size_t at,
                                     std::size_t width) const {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = BigEndian ? at + i : at + width - 1 - i;
            n = (n << 8) | static_cast<unsigned char>(bytes[index]);
        }
        return n;
    }

private:
    struct Item {
        std::string Name;
        char Type;
        std::uint8_t Units;
        std::uint32_t VectorLength;
        std::int64_t Value;
        std::string Data;
        bool Vector;
    };

    static std::size_t align(std::size_t n) { return (n + 7) / 8 * 8; }

    [[nodiscard]] std::string Encode(std::uint64_t value, std::size_t width) const {
        std::string out(width, '\0');
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte = static_cast<char>((value >> (8 * i)) & 0xFF);
            out[BigEndian ? width - 1 - i : i] = byte;
        }
        return out;
    }

    std::vector<Item> items;
};

}  // namespace trevlin::test
