// The check that a download is an executable this build's machine can run, made on the bytes of
// its start alone. It reads headers only; it cannot tell a sound build from a damaged one whose
// headers are intact, which is what a release's size and digest are for.
#include "selfupdater/executable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace trevlin::selfupdater::internal {
namespace {

// The 64-bit ELF layout, as the System V ABI defines it: identification bytes, then header fields
// at fixed offsets, read in the file's byte order, which must be this build's.
constexpr std::size_t elfHeaderSize = 64;
constexpr std::size_t programHeaderSize = 56;
constexpr std::size_t sectionHeaderSize = 64;
constexpr std::string_view elfMagic = "\177ELF";
constexpr unsigned char elfClass64 = 2;
constexpr unsigned char elfDataNative = std::endian::native == std::endian::little ? 1 : 2;
constexpr unsigned char elfCurrentVersion = 1;
constexpr std::uint16_t elfTypeExecutable = 2;
constexpr std::uint16_t elfTypeShared = 3;  // also every position-independent executable
constexpr std::uint32_t segmentLoad = 1;

/// The e_machine value of the processor this build is compiled for.
constexpr std::uint16_t buildMachine =
#if defined(__x86_64__)
    62;  // EM_X86_64
#elif defined(__aarch64__)
    183;  // EM_AARCH64
#else
#error "unsupported processor architecture"
#endif

template <typename T>
T fieldAt(std::string_view bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

/// Whether [offset, offset + length) lies within size bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

util::Result<void> checkExecutable(std::string_view head, std::uint64_t fileSize) {
    // What is plainly no ELF file is named so even when it is short.
    if (!elfMagic.starts_with(head.substr(0, std::min(head.size(), elfMagic.size())))) {
        return util::Fail("it does not start like an ELF file");
    }
    if (head.size() < elfHeaderSize || fileSize < elfHeaderSize) {
        return util::Fail(fmt::format("{} bytes are too few for an ELF header", fileSize));
    }
    if (static_cast<unsigned char>(head[4]) != elfClass64) {
        return util::Fail("it is not a 64-bit ELF file");
    }
    if (static_cast<unsigned char>(head[5]) != elfDataNative ||
        static_cast<unsigned char>(head[6]) != elfCurrentVersion) {
        return util::Fail("its byte order or ELF version is not this machine's");
    }
    if (const auto type = fieldAt<std::uint16_t>(head, 16);
        type != elfTypeExecutable && type != elfTypeShared) {
        return util::Fail(fmt::format("its ELF type {} is not an executable", type));
    }
    if (const auto machine = fieldAt<std::uint16_t>(head, 18); machine != buildMachine) {
        return util::Fail(
            fmt::format("it is built for ELF machine {}, not {}", machine, buildMachine));
    }
    const auto programOffset = fieldAt<std::uint64_t>(head, 32);
    const auto sectionOffset = fieldAt<std::uint64_t>(head, 40);
    const auto programEntrySize = fieldAt<std::uint16_t>(head, 54);
    const auto programCount = fieldAt<std::uint16_t>(head, 56);
    const auto sectionEntrySize = fieldAt<std::uint16_t>(head, 58);
    const auto sectionCount = fieldAt<std::uint16_t>(head, 60);
    if (programEntrySize != programHeaderSize || programCount == 0 ||
        !within(programOffset, std::uint64_t{programCount} * programHeaderSize, head.size())) {
        return util::Fail("its program headers are missing or out of place");
    }
    // A download cut short loses its end first: the section headers usually sit there, and the
    // loaded segments before them. (With more sections than fit the count, it is 0 and the
    // table has at least its first entry.)
    if (sectionOffset != 0 &&
        (sectionEntrySize != sectionHeaderSize ||
         !within(sectionOffset,
                 std::uint64_t{std::max<std::uint16_t>(sectionCount, 1)} * sectionHeaderSize,
                 fileSize))) {
        return util::Fail(
            fmt::format("its section headers lie beyond its end at {} bytes", fileSize));
    }
    bool loads = false;
    for (std::uint16_t i = 0; i < programCount; ++i) {
        const auto entry = head.substr(programOffset + std::size_t{i} * programHeaderSize);
        if (fieldAt<std::uint32_t>(entry, 0) != segmentLoad) {
            continue;
        }
        loads = true;
        if (!within(fieldAt<std::uint64_t>(entry, 8), fieldAt<std::uint64_t>(entry, 32),
                    fileSize)) {
            return util::Fail(
                fmt::format("a loaded segment lies beyond its end at {} bytes", fileSize));
        }
    }
    if (!loads) {
        return util::Fail("it has no loaded segment");
    }
    return {};
}

}  // namespace trevlin::selfupdater::internal
