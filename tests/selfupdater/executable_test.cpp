// The executable check on a real executable of this machine and on damaged, cut and foreign
// versions of it.
#include "selfupdater/executable.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/tempDir.hpp"

namespace trevlin::selfupdater {
namespace {

// Each case takes a real build that passes the check, spoils one thing in a copy and expects the
// refusal that names it. The helpers put and get reach header fields by their byte offset in the
// 64-bit ELF layout, firstLoad finds a segment worth damaging, and check calls the code under
// test. Neither put nor get checks bounds, so the offset plus the size of the value must lie
// within the bytes.
template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Copying with memcpy lets a field sit at an offset that is not aligned for T. The value comes out
// in this machine's byte order.
template <typename T>
T get(const std::string& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

/// Offset of the first loaded segment's program header.
std::size_t firstLoad(const std::string& elf) {
    // The ELF header holds the table's offset at byte 32 and its entry count at byte 56. Entries
    // are 56 bytes long, so entry 2 starts 112 bytes into the table; type 1 marks a loaded
    // segment.
    const auto table = get<std::uint64_t>(elf, 32);
    for (std::uint16_t i = 0; i < get<std::uint16_t>(elf, 56); ++i) {
        if (get<std::uint32_t>(elf, table + i * 56u) == 1) {
            return table + i * 56u;
        }
    }
    // Zero can mean "none", because the ELF header itself occupies offset 0.
    return 0;
}

// Hands over only the head of the file together with its full size, so a cut further back can show
// only through the size. For a file shorter than the head, substr passes what there is.
util::Result<void> check(const std::string& file) {
    return internal::checkExecutable(
        std::string_view(file).substr(0, internal::executableHeadBytes), file.size());
}

TEST(CheckExecutable, AcceptsOnlyAWholeExecutableForThisMachine) {
    const std::string build = test::ReadFile(TREVLIN_TEST_NEW_BUILD);
    ASSERT_GT(build.size(), 4096u);
    ASSERT_NE(firstLoad(build), 0u);
    ASSERT_TRUE(check(build)) << check(build).error().Message;
    // Bytes after the end of an executable do not stop it from running.
    EXPECT_TRUE(check(build + std::string(4096, 'x')));

    // ELF numbers x86-64 as 62 and AArch64 as 183. The foreign row writes whichever differs from
    // the build's own machine.
    const std::uint16_t machine = get<std::uint16_t>(build, 18);
    // The two wrapping rows set a table offset of 2^64 - 9. Adding a single 56-byte entry to that
    // in 64 bits gives 47, which would look well within the file if the sum were compared as it
    // is.
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        // Only the start of the message, since some go on with numbers that depend on the build.
        std::string error;
    } cases[] = {
        {"empty", [](std::string& b) { b.clear(); }, "0 bytes are too few for an ELF header"},
        {"first 12 bytes", [](std::string& b) { b.resize(12); },
         "12 bytes are too few for an ELF header"},
        {"a script", [](std::string& b) { b = "#!/bin/sh\n" + std::string(100, '#'); },
         "it does not start like an ELF file"},
        {"32-bit", [](std::string& b) { b[4] = 1; }, "it is not a 64-bit ELF file"},
        {"other byte order", [](std::string& b) { b[5] = 2; },
         "its byte order or ELF version is not this machine's"},
        {"relocatable object", [](std::string& b) { put<std::uint16_t>(b, 16, 1); },
         "its ELF type 1 is not an executable"},
        {"foreign machine",
         [machine](std::string& b) { put<std::uint16_t>(b, 18, machine == 62 ? 183 : 62); },
         "it is built for ELF machine "},
        {"no program headers", [](std::string& b) { put<std::uint16_t>(b, 56, 0); },
         "its program headers are missing or out of place"},
        {"program headers past the head",
         [](std::string& b) { put<std::uint64_t>(b, 32, internal::executableHeadBytes); },
         "its program headers are missing or out of place"},
        {"program header offset wrapping around",
         [](std::string& b) { put<std::uint64_t>(b, 32, ~std::uint64_t{0} - 8); },
         "its program headers are missing or out of place"},
        {"cut in half", [](std::string& b) { b.resize(b.size() / 2); },
         "its section headers lie beyond its end at "},
        {"section header offset wrapping around",
         [](std::string& b) { put<std::uint64_t>(b, 40, ~std::uint64_t{0} - 8); },
         "its section headers lie beyond its end at "},
        {"loaded segment beyond the end",
         [](std::string& b) {
             put<std::uint64_t>(b, 40, 0);  // no section headers to notice it first
             // Byte 32 of a program header is the segment's size in the file. One more than the
             // whole file reaches past the end wherever the segment starts.
             put<std::uint64_t>(b, firstLoad(b) + 32, b.size() + 1);
         },
         "a loaded segment lies beyond its end at "},
        {"no loaded segment",
         [](std::string& b) {
             put<std::uint16_t>(b, 56, 1);
             put<std::uint32_t>(b, get<std::uint64_t>(b, 32), 6);  // only PT_PHDR
         },
         "it has no loaded segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = build;
        c.damage(bytes);
        const auto result = check(bytes);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().Message.starts_with(c.error)) << result.error().Message;
    }
}

}  // namespace
}  // namespace trevlin::selfupdater
