// The memory cgroup reader: which hierarchy holds the memory controller, where it is mounted, the
// working set of the process's cgroup and the limits from there up to the mount's root.
#include "platform/linux/cgroupMemory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/linux/fd.hpp"
#include "platform/linux/procParse.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Every file read here is a kernel file of a few KiB at most (memory.stat of v1, the largest, is
// about 2 KiB; mountinfo grows with the mounts). The bound only stops a runaway.
constexpr std::size_t maxFileBytes = 4 << 20;

// Returns the whole file or an error, never a part of it. With an absolute name, openat ignores
// dir, which is why readFile can share this code.
util::Result<std::string> readFileAt(int dir, const std::string& name, const std::string& label) {
    const UniqueFd file(RetryOnInterrupt(
        [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("reading", label, errno));
    }
    std::string text;
    char buf[8192];
    // A kernel file may hand out its text in pieces, so a short read does not mean the end; only a
    // read of 0 bytes does. Text that reaches the bound before that read leaves the loop and
    // becomes the failure below, so no caller parses a cut-off file.
    while (text.size() < maxFileBytes) {
        const auto n = RetryOnInterrupt([&] { return ::read(file.Get(), buf, sizeof buf); });
        if (n < 0) {
            return tl::unexpected(util::SystemError("reading", label, errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return util::Fail(fmt::format("reading {} failed: more than {} bytes", label, maxFileBytes));
}

// The path doubles as the label, so an error from here already names the file. limitOf relies on
// that and does not wrap read errors a second time.
util::Result<std::string> readFile(const std::string& path) {
    return readFileAt(AT_FDCWD, path, path);
}

}  // namespace

util::Result<std::string> ReadCgroupFile(int dir, const std::string& name,
                                         const std::string& label) {
    return readFileAt(dir, name, label);
}

namespace {

// Accepts plain decimal digits and nothing else. The end check refuses trailing text, so "12\n"
// gives nothing and callers trim or split into words first. A sign is refused as well, and a
// number beyond 64 bits gives nothing instead of a wrapped value.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// mountinfo writes a blank, a tab, a line feed and a backslash in a path as a three-digit octal
// escape.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // At least four characters must be left, the backslash and three digits, or the reads
        // through digits.data() + 3 would run past the field. A backslash without a full escape is
        // kept as it stands.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string_view digits = field.substr(i + 1, 3);
            int value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + 3, value, 8);
            // Three octal digits reach 511, so the bound keeps the value within one byte. For
            // "\040" the value is 32, a blank; i moves on by 3 here and by 1 in the loop header,
            // past all four characters.
            if (ec == std::errc{} && end == digits.data() + 3 && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The cgroup path relative to what the mount shows, or nothing when the cgroup is not below the
// mount's root (a mount made inside a container shows only its part of the hierarchy). A path
// with a ".." step is refused too: the kernel writes one for a cgroup outside the reader's
// cgroup namespace.
std::optional<std::string> belowMount(const std::string& path, const std::string& mountRoot) {
    // Whole steps are compared, so a cgroup that merely has two dots in its name, such as "a..b",
    // passes.
    for (const auto& step : util::Split(path, "/")) {
        if (step == "..") {
            return std::nullopt;
        }
    }
    // The result is either empty or starts with "/", so that FindCgroupPlace can append it to the
    // mount point as it is. For the cgroup "/" it must be empty, or the directory would end in a
    // slash and the walk up in ReadLimitedMemory would need an extra step.
    if (mountRoot == "/") {
        return path == "/" ? std::string() : path;
    }
    if (path == mountRoot) {
        return std::string();
    }
    // The slash after the prefix keeps siblings apart: with the root "/box/a", the cgroup
    // "/box/a/init" gives "/init", while "/box/ab" starts with the same text but is not below it.
    if (path.size() > mountRoot.size() && path.starts_with(mountRoot) &&
        path[mountRoot.size()] == '/') {
        return path.substr(mountRoot.size());
    }
    return std::nullopt;
}

// Goes from "/a/b" to "/a" and from "/a" to "/". The parent of "/" is "/" again, so a loop that
// climbs with this needs its own stop.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

util::Result<std::optional<CgroupPlace>> FindCgroupPlace(const std::vector<CgroupMembership>& lines,
                                                         const std::vector<CgroupMount>& mounts,
                                                         const std::string& fsRoot,
                                                         const std::string& cgroupLabel,
                                                         std::string_view controller) {
    // Both point into the caller's vectors and are used only within this call. The CgroupPlace
    // returned holds its own strings, so callers may pass temporaries.
    const CgroupMembership* member = nullptr;
    const CgroupMount* mount = nullptr;
    for (const auto& line : lines) {
        if (contains(line.Controllers, controller)) {
            member = &line;
            for (const auto& m : mounts) {
                // A v1 mount is matched by its super options, which list its controllers, and the
                // first match in mountinfo's order wins. With "4:memory:/a/b" and a v1 mount whose
                // options are "rw,memory", that line and that mount form the pair.
                if (m.Version == 1 && contains(m.Options, controller)) {
                    mount = &m;
                    break;
                }
            }
        }
    }
    // Without a v1 hierarchy of the controller the controller, if enabled at all, is v2's.
    if (member == nullptr) {
        for (const auto& line : lines) {
            if (line.Id == "0" && line.Controllers.empty()) {
                member = &line;
                for (const auto& m : mounts) {
                    if (m.Version == 2) {
                        mount = &m;
                        break;
                    }
                }
            }
        }
    }
    if (member == nullptr || mount == nullptr) {
        return std::nullopt;
    }
    const auto below = belowMount(member->Path, mount->Root);
    if (!below) {
        return util::Fail(fmt::format("{}: the cgroup {} is not below {} as mounted at {}",
                                      cgroupLabel, util::LogText(member->Path),
                                      util::LogText(mount->Root),
                                      util::LogText(mount->MountPoint)));
    }
    // The version follows from the line chosen: the v1 search needs a line that lists the
    // controller, the v2 search one that lists none. With an empty fsRoot, the mount point
    // "/sys/fs/cgroup/memory" and the cgroup "/a/b", Directory is "/sys/fs/cgroup/memory/a/b".
    return CgroupPlace{member->Controllers.empty() ? 2 : 1, member->Path,
                       fsRoot + mount->MountPoint + *below, mount->Root};
}

namespace {

// A limit file of one cgroup: nothing for "max", or for v2's root cgroup, which has none.
util::Result<std::optional<std::uint64_t>> limitOf(const std::string& directory, int version,
                                                   bool isMountRoot) {
    const std::string path = directory + (version == 2 ? "/memory.max" : "/memory.limit_in_bytes");
    auto text = readFile(path);
    if (!text) {
        // The missing file is excused only at the top of a v2 mount. Further down, or in v1,
        // ENOENT is an error, since skipping a level there could hide the smallest limit.
        if (version == 2 && isMountRoot && text.error().Errno == ENOENT) {
            return std::nullopt;
        }
        return tl::unexpected(text.error());
    }
    // ParseMemoryLimit sees only text and cannot name the file, so the path is added to its error
    // here.
    return ParseMemoryLimit(*text).map_error(
        [&](const util::Error& e) { return util::Wrap(path, e); });
}

}  // namespace

std::vector<CgroupMembership> ParseProcCgroup(std::string_view text) {
    std::vector<CgroupMembership> out;
    for (const auto& line : util::Split(text, "\n")) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        // Only the first two colons separate fields; later ones belong to the path. In
        // "4:cpu,cpuacct:/a:b" they are at 1 and 13, which gives the Id "4", two controllers and
        // the path "/a:b".
        if (second == std::string::npos) {
            continue;
        }
        CgroupMembership m;
        m.Id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Controllers has to stay empty for the v2 line, because FindCgroupPlace, findGroup and
        // ServiceCgroupPath recognise it by that together with the Id "0".
        if (!controllers.empty()) {
            m.Controllers = util::Split(controllers, ",");
        }
        m.Path = line.substr(second + 1);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<CgroupMount> ParseCgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> out;
    for (const auto& line : util::Split(mountinfo, "\n")) {
        // id parent major:minor root mount-point options [optional fields...] - type source super
        const auto fields = util::SplitWhitespace(line);
        // The number of optional fields varies, so what follows them is counted from the dash. Six
        // fields must come before it, which makes fields[3] and fields[4] valid, and three after
        // it, which makes dash + 3, the super options, valid.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) {
            continue;
        }
        const std::string& type = *(dash + 1);
        if (type != "cgroup" && type != "cgroup2") {
            continue;
        }
        out.push_back(CgroupMount{unescape(fields[3]), unescape(fields[4]),
                                  type == "cgroup" ? 1 : 2, util::Split(*(dash + 3), ",")});
    }
    return out;
}

std::optional<std::uint64_t> StatValue(std::string_view text, std::string_view key) {
    for (const auto& line : util::Split(text, "\n")) {
        const auto words = util::SplitWhitespace(line);
        // The key must equal the whole word, so "inactive_file" does not pick up the
        // "total_inactive_file" line. The first line with the key decides, even if its value is no
        // number.
        if (words.size() == 2 && words[0] == key) {
            return parseNumber(words[1]);
        }
    }
    return std::nullopt;
}

util::Result<std::optional<std::uint64_t>> ParseMemoryLimit(std::string_view text) {
    const std::string_view value = util::Trim(text);
    // A successful result without a value means unlimited, which callers must keep apart from a
    // failure. The trim is needed because the kernel ends the value with a line feed.
    if (value == "max") {
        return std::nullopt;
    }
    if (const auto bytes = parseNumber(value)) {
        return bytes;
    }
    return util::Fail(fmt::format("{} is no memory limit", util::Quote(std::string(value))));
}

std::optional<std::uint64_t> MemTotalBytes(std::string_view meminfo) {
    for (const auto& line : util::Split(meminfo, "\n")) {
        const auto words = util::SplitWhitespace(line);
        if (words.size() == 3 && words[0] == "MemTotal:" && words[2] == "kB") {
            const auto kib = parseNumber(words[1]);
            // The bound keeps the product within 64 bits. A line "MemTotal: 16384 kB" gives 16384
            // * 1024 = 16777216 bytes.
            if (kib && *kib <= UINT64_MAX / 1024) {
                return *kib * 1024;
            }
        }
    }
    return std::nullopt;
}

util::Result<LimitedMemory> ReadLimitedMemory(const std::string& procRoot,
                                              const std::string& fsRoot, std::int32_t pid) {
    const std::string where = fmt::format("{}/{}", procRoot, pid);
    // The process's own files through one handle, so that both name one process.
    const UniqueFd dir(RetryOnInterrupt(
        [&] { return ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // A pid of 0 or below is reported as ENOENT whatever the open did, since errno need not hold a
    // fitting error then.
    if (pid <= 0 || !dir.Valid()) {
        return tl::unexpected(util::SystemError("opening", where, pid <= 0 ? ENOENT : errno));
    }
    const auto cgroupText = readFileAt(dir.Get(), "cgroup", where + "/cgroup");
    if (!cgroupText) {
        return tl::unexpected(cgroupText.error());
    }
    // The mounts are this process's own, not those of pid, because the cgroup files are opened
    // through the paths that this process sees.
    const auto mountinfo = readFile(procRoot + "/self/mountinfo");
    if (!mountinfo) {
        return tl::unexpected(mountinfo.error());
    }
    const auto meminfo = readFile(procRoot + "/meminfo");
    if (!meminfo) {
        return tl::unexpected(meminfo.error());
    }
    const auto total = MemTotalBytes(*meminfo);
    // The total serves as the bound for real limits and as Limit when there is none, so a zero
    // would make both meaningless.
    if (!total || *total == 0) {
        return util::Fail(fmt::format("{}/meminfo has no MemTotal", procRoot));
    }

    const auto hierarchy =
        FindCgroupPlace(ParseProcCgroup(*cgroupText), ParseCgroupMounts(*mountinfo), fsRoot,
                        where + "/cgroup", "memory");
    if (!hierarchy) {
        return tl::unexpected(hierarchy.error());
    }
    if (*hierarchy) {
        const CgroupPlace& h = **hierarchy;
        const std::string usageFile =
            h.Directory + (h.Version == 2 ? "/memory.current" : "/memory.usage_in_bytes");
        auto usageText = readFile(usageFile);
        // A v2 cgroup without the memory controller has no memory files: nothing limits it.
        const bool noController = !usageText && h.Version == 2 && usageText.error().Errno == ENOENT;
        if (!usageText && !noController) {
            return tl::unexpected(usageText.error());
        }
        if (!noController) {
            std::optional<std::uint64_t> smallest;
            std::string limitCgroup;
            // From the process's cgroup up to the mount's root, the last step the mount shows.
            std::string cgroup = h.Cgroup;
            std::string directory = h.Directory;
            for (;;) {
                // The test for "/" ends the walk even if the mount's root is never met by name, as
                // parentOf would return "/" forever.
                const bool atRoot = cgroup == h.MountRoot || cgroup == "/";
                const auto limit = limitOf(directory, h.Version, atRoot);
                if (!limit) {
                    return tl::unexpected(limit.error());
                }
                // The comparison is strict, so of equal limits the one nearest to the process is
                // named. With 512 MiB on "/a/b", 256 MiB on "/a" and none on "/", the result is
                // 256 MiB and "/a".
                if (*limit && (!smallest || **limit < *smallest)) {
                    smallest = **limit;
                    limitCgroup = cgroup;
                }
                if (atRoot) {
                    break;
                }
                // Both paths lose one step together and must stay in line: directory has to be the
                // place of cgroup, or a limit would be credited to the wrong group.
                cgroup = parentOf(cgroup);
                directory = parentOf(directory);
            }
            // A v1 cgroup without a limit reports a huge number instead of "max"; comparing with
            // the machine's total sorts it out. The usage text is parsed only now, as it does not
            // matter without a real limit.
            if (smallest && *smallest < *total) {
                const auto usage = parseNumber(util::Trim(*usageText));
                if (!usage) {
                    return util::Fail(fmt::format("{} holds no byte count", usageFile));
                }
                const std::string statFile = h.Directory + "/memory.stat";
                const auto stat = readFile(statFile);
                if (!stat) {
                    return tl::unexpected(stat.error());
                }
                // Usage covers the cgroups below as well. In v2 inactive_file does too, while v1
                // keeps that sum under the "total_" key and counts only the cgroup itself under
                // the plain one.
                const char* key = h.Version == 2 ? "inactive_file" : "total_inactive_file";
                const auto inactive = StatValue(*stat, key);
                if (!inactive) {
                    return util::Fail(fmt::format("{} has no {}", statFile, key));
                }
                LimitedMemory out;
                out.CgroupVersion = h.Version;
                out.Cgroup = h.Cgroup;
                out.LimitCgroup = limitCgroup;
                out.Usage = *usage;
                out.InactiveFile = *inactive;
                // The two files are read one after the other, so the inactive part can be the
                // larger. Usage 100 and inactive 120 then give 0, where the unsigned difference
                // would wrap to a huge number.
                out.Used = *usage > *inactive ? *usage - *inactive : 0;
                out.Limit = *smallest;
                // A limit of 0 is possible (a cgroup frozen out of memory); the share is then
                // infinite, not a division by zero.
                if (out.Limit == 0) {
                    out.Limit = 1;
                }
                return out;
            }
        }
    }

    // Reached without a memory hierarchy, without the controller or without a limit below the
    // total. The handle from the start is used again, so if the process has ended, the read fails
    // instead of describing a new process with the same pid.
    const auto status = readFileAt(dir.Get(), "status", where + "/status");
    if (!status) {
        return tl::unexpected(status.error());
    }
    const auto rss = ParseStatus(*status).ResidentKiB;
    // A kernel thread has no VmRSS line, so measuring one ends here with an error.
    if (!rss) {
        return util::Fail(fmt::format("{}/status has no VmRSS", where));
    }
    // The cgroup fields and InactiveFile keep their defaults, as no cgroup figure went into this
    // result.
    LimitedMemory out;
    out.Used = *rss * 1024;
    out.Limit = *total;
    return out;
}

namespace {

// Takes the same steps as ReadLimitedMemory up to the directory but reads none of the group's own
// files. One file of the process is enough here, so it is opened by path without a handle.
util::Result<std::optional<MemoryGroupPlace>> findGroup(const std::string& procRoot,
                                                        const std::string& fsRoot, std::int32_t pid,
                                                        bool unifiedOnly) {
    const std::string where = fmt::format("{}/{}", procRoot, pid);
    auto cgroupText = readFile(where + "/cgroup");
    if (!cgroupText) {
        return tl::unexpected(cgroupText.error());
    }
    const auto mountinfo = readFile(procRoot + "/self/mountinfo");
    if (!mountinfo) {
        return tl::unexpected(mountinfo.error());
    }
    auto lines = ParseProcCgroup(*cgroupText);
    if (unifiedOnly) {
        // With the v1 lines gone, FindCgroupPlace finds no line that lists "memory" and has to
        // take its v2 branch. From "4:memory:/a" and "0::/b", the result is the group "/b" instead
        // of "/a".
        std::erase_if(lines, [](const CgroupMembership& line) {
            return !(line.Id == "0" && line.Controllers.empty());
        });
    }
    const auto place =
        FindCgroupPlace(lines, ParseCgroupMounts(*mountinfo), fsRoot, where + "/cgroup", "memory");
    if (!place) {
        return tl::unexpected(place.error());
    }
    if (!*place) {
        return std::nullopt;
    }
    const CgroupPlace& h = **place;
    return MemoryGroupPlace{h.Version, h.Cgroup, h.Directory};
}

}  // namespace

util::Result<std::optional<MemoryGroupPlace>> FindMemoryGroup(const std::string& procRoot,
                                                              const std::string& fsRoot,
                                                              std::int32_t pid) {
    return findGroup(procRoot, fsRoot, pid, false);
}

util::Result<std::optional<MemoryGroupPlace>> FindUnifiedGroup(const std::string& procRoot,
                                                               const std::string& fsRoot,
                                                               std::int32_t pid) {
    return findGroup(procRoot, fsRoot, pid, true);
}

std::string ServiceCgroupPath(const std::vector<CgroupMembership>& lines) {
    std::string named;
    for (const CgroupMembership& line : lines) {
        // A usable v2 path is returned at once, whereas a v1 path is only remembered, since the v2
        // line may still follow. For "1:name=systemd:/x.service" and then "0::/", the second line
        // is passed over and "/x.service" is returned.
        if (line.Id == "0" && line.Controllers.empty() && !line.Path.empty() && line.Path != "/") {
            return line.Path;
        }
        if (line.Controllers.size() == 1 && line.Controllers.front() == "name=systemd" &&
            line.Path != "/") {
            named = line.Path;
        }
    }
    return named;
}

}  // namespace trevlin::platform
