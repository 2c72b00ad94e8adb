// Parsers for /proc/<pid>/stat, status and cmdline.
#include "platform/linux/procParse.hpp"

#include <charconv>
#include <vector>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Accepts text only when the whole of it is one decimal number in the range of T. "12x" fails
// because conversion stops at the x, but out already holds 12 by then, so callers must use out
// only on true. An unsigned T also refuses a minus sign.
template <typename T>
bool readNumber(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// Splits at runs of spaces and tabs, with no empty words.
std::vector<std::string_view> fields(std::string_view text) {
    // The words are views into text, so its characters must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A newline is not a separator: one left at the end of text would stay in the last word
        // and make readNumber refuse it.
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace

util::Result<StatFields> ParseStat(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return util::Fail("malformed stat line: no command name in parentheses");
    }
    // Field 3 (state) is the first word after the command name; utime is field 14.
    const auto words = fields(util::Trim(line.substr(close + 1)));
    // Words 0 and up are fields 3 and up, since the pid and the name are cut off; utime, field 14,
    // is therefore word 11.
    constexpr std::size_t state = 0;
    constexpr std::size_t utime = 14 - 3;
    constexpr std::size_t stime = 15 - 3;
    constexpr std::size_t numThreads = 20 - 3;
    constexpr std::size_t startTime = 22 - 3;
    constexpr std::size_t vsize = 23 - 3;
    constexpr std::size_t rss = 24 - 3;
    // rss has the highest index used, 21, so this one check for at least 22 words covers every
    // access below.
    if (words.size() <= rss) {
        return util::Fail("malformed stat line: too few fields");
    }
    StatFields out;
    if (words[state].size() != 1 || !readNumber(words[utime], out.UserTicks) ||
        !readNumber(words[stime], out.SystemTicks) || !readNumber(words[numThreads], out.Threads) ||
        !readNumber(words[startTime], out.StartTicks) ||
        !readNumber(words[vsize], out.VirtualBytes) || !readNumber(words[rss], out.ResidentPages)) {
        return util::Fail("malformed stat line: unexpected field");
    }
    out.State = words[state][0];
    return out;
}

util::Result<ThreadStatFields> ParseThreadStat(std::string_view line) {
    // This local hides the helper function of the same name for the rest of the body.
    auto fields = ParseStat(line);
    if (!fields) {
        return tl::unexpected(fields.error());
    }
    // ParseStat has found both parentheses, the first before the last.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // For "7 (a) b) S ..." the name is "a) b".
    return ThreadStatFields{std::string(line.substr(open + 1, close - open - 1)), fields->UserTicks,
                            fields->SystemTicks};
}

util::Result<std::uint64_t> ParseSchedstat(std::string_view text) {
    const auto words = fields(util::Trim(text));
    std::uint64_t values[3] = {};
    // The last two numbers are checked although only the first is returned, so text of another
    // shape is refused instead of misread.
    if (words.size() != 3 || !readNumber(words[0], values[0]) || !readNumber(words[1], values[1]) ||
        !readNumber(words[2], values[2])) {
        return util::Fail("malformed schedstat: not three numbers");
    }
    return values[0];
}

StatusFields ParseStatus(std::string_view text) {
    StatusFields out;
    for (const auto& line : util::Split(text, "\n")) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string_view name = std::string_view(line).substr(0, colon);
        const auto values = fields(std::string_view(line).substr(colon + 1));
        // Handled ahead of the check for empty values, which would otherwise drop the line of a
        // process without groups.
        if (name == "Groups") {
            // The one line whose empty value means something: no supplementary groups.
            std::vector<std::uint32_t> groups;
            for (const auto& value : values) {
                std::uint32_t gid = 0;
                if (!readNumber(value, gid)) {
                    groups.clear();
                    break;
                }
                groups.push_back(gid);
            }
            // The sizes differ only after a bad word: "4 x 27" leaves 0 groups against 3 values,
            // and Groups stays absent instead of partial. An empty line compares 0 with 0 and
            // stores an empty list.
            if (groups.size() == values.size()) {
                out.Groups = std::move(groups);
            }
            continue;
        }
        if (values.empty()) {
            continue;
        }
        if (name == "Uid" || name == "Gid") {
            std::uint32_t id = 0;
            // The first value is the real id, the second the effective one; each is read on its
            // own, so a bad one does not discard the other.
            if (readNumber(values[0], id)) {
                (name == "Uid" ? out.RealUid : out.RealGid) = id;
            }
            std::uint32_t effective = 0;
            if (name == "Uid" && values.size() > 1 && readNumber(values[1], effective)) {
                out.EffectiveUid = effective;
            }
        } else if (name == "NSpid") {
            std::int32_t pid = 0;
            if (readNumber(values.back(), pid) && pid > 0) {
                out.NsPid = pid;
            }
        } else if (name == "Threads") {
            std::int64_t n = 0;
            if (readNumber(values[0], n)) {
                out.Threads = n;
            }
        } else if (name == "VmRSS" || name == "VmSize") {
            std::uint64_t kib = 0;
            // Without the kB unit the size stays absent, as its scale would be unknown.
            if (values.size() == 2 && values[1] == "kB" && readNumber(values[0], kib)) {
                (name == "VmRSS" ? out.ResidentKiB : out.VirtualKiB) = kib;
            }
        }
    }
    return out;
}

std::string ParseCmdline(std::string_view raw) {
    // Removes one NUL at most: "a", NUL, NUL becomes "a" and a space, so an empty last argument
    // still leaves a trace.
    if (!raw.empty() && raw.back() == '\0') {
        raw.remove_suffix(1);
    }
    std::string out(raw);
    for (char& c : out) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return out;
}

std::optional<std::string> SearchPathIn(std::string_view environment) {
    constexpr std::string_view key = "PATH=";
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        // The key includes the equals sign and must open the entry, so neither "PATHEXT=" nor
        // "MYPATH=" matches. A bare "PATH=" gives an empty string, not an absent value.
        if (entry.starts_with(key)) {
            return std::string(entry.substr(key.size()));
        }
        // The last entry may lack its NUL; npos + 1 would wrap to 0 and scan the same text
        // forever, so that case empties the view instead.
        environment =
            end == std::string_view::npos ? std::string_view{} : environment.substr(end + 1);
    }
    return std::nullopt;
}

}  // namespace trevlin::platform
