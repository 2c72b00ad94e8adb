// The kernel's memory, stall and process-end records read as plain data.
#include "platform/linux/kernelParse.hpp"

#include <fmt/format.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <charconv>
#include <cstddef>
#include <cstring>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Accepts only text that is decimal digits throughout. Empty text, a sign, a space, trailing
// characters or a value beyond 64 bits gives nothing, so callers can tell a bad number from a real
// 0.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The kernel prints the averages as "%lu.%02lu"; anything else is refused rather than guessed.
std::optional<double> share(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Written as !(value >= 0) because from_chars also accepts "nan", for which value < 0 would be
    // false.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value >= 0) ||
        value > 100) {
        return std::nullopt;
    }
    return value;
}

// Reads the key=value words after the leading "some" or "full", which the caller has already
// checked. An unknown key is ignored, but a word without "=" fails the line.
util::Result<PressureLine> pressureLine(const std::vector<std::string>& words) {
    PressureLine line;
    bool seen[4] = {false, false, false, false};
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos) {
            return util::Fail(fmt::format("{} has no value", util::Quote(words[i])));
        }
        const std::string_view key = std::string_view(words[i]).substr(0, eq);
        const std::string_view value = std::string_view(words[i]).substr(eq + 1);
        // Points at the field to fill, or is null for "total" and unknown keys, so the three
        // averages share one parse and one range check.
        double* average = key == "avg10"    ? &line.Avg10
                          : key == "avg60"  ? &line.Avg60
                          : key == "avg300" ? &line.Avg300
                                            : nullptr;
        if (average != nullptr) {
            const auto parsed = share(value);
            if (!parsed) {
                return util::Fail(fmt::format("{} is no share of 0 to 100", util::Quote(words[i])));
            }
            *average = *parsed;
            seen[key == "avg10" ? 0 : key == "avg60" ? 1 : 2] = true;
        } else if (key == "total") {
            const auto parsed = wholeNumber(value);
            if (!parsed) {
                return util::Fail(fmt::format("{} is no count", util::Quote(words[i])));
            }
            line.TotalMicros = *parsed;
            seen[3] = true;
        }
    }
    // Only avg10 is required. A missing avg60, avg300 or total leaves its field at 0.
    if (!seen[0]) {
        return util::Fail("it has no avg10");
    }
    return line;
}

// Copies the bytes out instead of casting a pointer, since a header inside the datagram need not
// be aligned for T. There is no bounds check here: the caller must first make sure that offset +
// sizeof(T) lies within bytes.
template <typename T>
T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

// Lines that start with neither word are skipped. A malformed "full" line fails the whole text
// even when "some" was good, and of repeated lines the last one counts.
util::Result<Pressure> ParsePressure(std::string_view text) {
    std::optional<PressureLine> some;
    std::optional<PressureLine> full;
    for (const auto& raw : util::Split(text, "\n")) {
        const auto words = util::SplitWhitespace(raw);
        if (words.empty() || (words[0] != "some" && words[0] != "full")) {
            continue;
        }
        auto line = pressureLine(words);
        if (!line) {
            return util::Fail(
                fmt::format("the {} line is unreadable: {}", words[0], line.error().Message));
        }
        (words[0] == "some" ? some : full) = *line;
    }
    if (!some) {
        return util::Fail("it has no \"some\" line");
    }
    return Pressure{*some, full};
}

// The result follows the order of the key list, not that of the text. Any version other than 2
// uses the v1 keys. Keys are compared whole, so "total_rss" does not stand in for "rss".
std::vector<std::pair<std::string, std::uint64_t>> MemoryBreakdown(std::string_view memoryStat,
                                                                   int version) {
    static constexpr std::string_view v1Keys[] = {"rss", "cache", "mapped_file", "shmem"};
    static constexpr std::string_view v2Keys[] = {"anon", "file", "kernel_stack", "slab", "sock"};
    const std::span<const std::string_view> keys = version == 2
                                                       ? std::span<const std::string_view>(v2Keys)
                                                       : std::span<const std::string_view>(v1Keys);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    const auto lines = util::Split(memoryStat, "\n");
    for (const std::string_view key : keys) {
        for (const auto& line : lines) {
            const auto words = util::SplitWhitespace(line);
            if (words.size() == 2 && words[0] == key) {
                if (const auto value = wholeNumber(words[1])) {
                    out.emplace_back(std::string(key), *value);
                }
                // The first line with the key settles it: if its value is no number, the key is
                // left out and later lines are not tried.
                break;
            }
        }
    }
    return out;
}

std::optional<std::uint64_t> OomKillCount(std::string_view text) {
    for (const auto& line : util::Split(text, "\n")) {
        const auto words = util::SplitWhitespace(line);
        // The whole word must match, which keeps out v1's "oom_kill_disable" line.
        if (words.size() == 2 && words[0] == "oom_kill") {
            return wholeNumber(words[1]);
        }
    }
    return std::nullopt;
}

std::vector<ProcEventExit> ParseProcEvents(std::span<const std::uint8_t> datagram) {
    std::vector<ProcEventExit> out;
    std::size_t at = 0;
    // Offsets from the start of one message: with a 16-byte netlink header and a 20-byte connector
    // header the event begins at 36, and its data at 52 after 16 bytes of common fields.
    constexpr std::size_t eventAt = sizeof(nlmsghdr) + sizeof(cn_msg);
    constexpr std::size_t exitAt = eventAt + offsetof(proc_event, event_data);
    constexpr std::size_t exitSize = sizeof(proc_event::event_data.exit);
    // at never passes datagram.size(), which the step check at the end of the loop ensures;
    // otherwise this unsigned subtraction would wrap and the reads would leave the buffer.
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        const auto header = readAt<nlmsghdr>(datagram, at);
        // A length of 0 would keep the loop in place for ever, and one beyond the remaining bytes
        // would make the subspan overrun. Exits found so far are still returned.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at) {
            break;
        }
        const auto message = datagram.subspan(at, header.nlmsg_len);
        // Only the kernel sends from port 0, and only the process connector's id is wanted: a
        // local process could send anything to a socket bound to the group.
        if (header.nlmsg_type == NLMSG_DONE && header.nlmsg_pid == 0 &&
            message.size() >= eventAt + offsetof(proc_event, event_data)) {
            const auto connector = readAt<cn_msg>(message, sizeof(nlmsghdr));
            const auto what = readAt<std::uint32_t>(message, eventAt);
            // The size check above covers the connector header and the event's common fields only,
            // so the exit data needs its own check before it is read.
            if (connector.id.idx == CN_IDX_PROC && connector.id.val == CN_VAL_PROC &&
                connector.len <= message.size() - sizeof(nlmsghdr) - sizeof(cn_msg) &&
                what == static_cast<std::uint32_t>(proc_event::PROC_EVENT_EXIT) &&
                message.size() >= exitAt + exitSize) {
                const auto exit = readAt<decltype(proc_event::event_data.exit)>(message, exitAt);
                out.push_back({exit.process_pid, exit.process_tgid, exit.exit_code});
            }
        }
        // Messages start at multiples of 4 bytes, so one of 38 bytes puts the next at 40. The last
        // may come without its padding; it has been handled by then, and the loop just ends.
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > datagram.size() - at) {
            break;
        }
        at += step;
    }
    return out;
}

// The signal is tested first, because the upper byte is an exit status only when no signal ended
// the process. 0x0100 gives {false, 1} and 9 gives {true, 9}. In 0x8b the core-dump bit 0x80 is
// masked off, leaving {true, 11}.
std::pair<bool, int> DecodeExitCode(std::uint32_t exitCode) {
    const int signal = static_cast<int>(exitCode & 0x7f);
    if (signal != 0) {
        return {true, signal};
    }
    return {false, static_cast<int>((exitCode >> 8) & 0xff)};
}

std::optional<std::int32_t> OomVictim(std::string_view record) {
    // The text follows the first ';' of a record; continuation lines (" KEY=value") come after
    // the first line feed and are no part of it.
    const auto semicolon = record.find(';');
    if (semicolon == std::string_view::npos) {
        return std::nullopt;
    }
    // The first field is the priority with the facility above its three low bits: the kernel's
    // own records have facility 0, what a process writes to the log has another.
    int priority = -1;
    const auto [priorityEnd, priorityError] =
        std::from_chars(record.data(), record.data() + semicolon, priority);
    // Parsing stops at the semicolon at the latest, so priorityEnd still points into the record
    // when it is dereferenced. Priority 6 passes (6 >> 3 is 0), while 14 is refused (14 >> 3 is
    // 1).
    if (priorityError != std::errc{} || priorityEnd == record.data() || *priorityEnd != ',' ||
        priority < 0 || (priority >> 3) != 0) {
        return std::nullopt;
    }
    std::string_view text = record.substr(semicolon + 1);
    text = text.substr(0, text.find('\n'));
    // Reads the pid right after the first occurrence of marker, and only if endsWith follows it
    // directly. With ": Killed process " and " (", the text ": Killed process 4242 (java)" gives
    // 4242; without the " (" it gives nothing.
    const auto numberAfter = [&](std::string_view marker,
                                 std::string_view endsWith) -> std::optional<std::int32_t> {
        const auto at = text.find(marker);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = text.substr(at + marker.size());
        std::int32_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (ec != std::errc{} || end == rest.data() || pid <= 0 ||
            !std::string_view(end, static_cast<std::size_t>(rest.data() + rest.size() - end))
                 .starts_with(endsWith)) {
            return std::nullopt;
        }
        return pid;
    };
    // The phrase comes in lower case after other words, as in "Memory cgroup out of memory", or
    // capitalised at the start. If no pid follows, the record is still tried as a summary below.
    if (text.find("out of memory") != std::string_view::npos || text.starts_with("Out of memory")) {
        if (auto pid = numberAfter(": Killed process ", " (")) {
            return pid;
        }
    }
    if (text.starts_with("oom-kill:")) {
        // The leading comma makes this match a field named exactly "pid", not a longer name that
        // ends in it.
        return numberAfter(",pid=", ",");
    }
    return std::nullopt;
}

}  // namespace trevlin::platform
