// The scripted process facts.
#include "tests/fakes/processFacts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "util/text.hpp"

namespace trevlin::fakes {
namespace {

// Looks up one field of one process; a missing process or field is an error naming both.
template <typename T>
util::Result<T> field(std::map<std::string, int>& calls, std::map<std::int32_t, FakeProcess>& all,
                      std::int32_t pid, const char* query, std::optional<T> FakeProcess::*member) {
    // Counted before the lookup, so a query that fails counts too: two queries for an unknown pid
    // leave the count at 2.
    ++calls[query];
    const auto it = all.find(pid);
    // A test lets a process end by erasing it from the map; the next query for its pid then fails
    // here.
    if (it == all.end()) {
        return util::Fail(fmt::format("{}: process {} has ended", query, pid));
    }
    const auto& value = it->second.*member;
    // An empty optional scripts a fact that can't be read while the process itself is still there.
    if (!value) {
        return util::Fail(fmt::format("{}: not readable for process {}", query, pid));
    }
    // The caller gets a copy, so it may move from the result without changing the script for the
    // next query.
    return *value;
}

// A handle on a fake process's file: each read looks the process up again.
class FakePerfDataFile final : public platform::PerfDataFile {
public:
    // Only builds the path, for pid 42 "/fake/42/hsperfdata/42"; no such file needs to exist.
    FakePerfDataFile(FakeProcessFacts& owner, std::int32_t of)
        : facts(owner), pid(of), path(fmt::format("/fake/{}/hsperfdata/{}", of, of)) {}

    util::Result<std::string_view> Read() override {
        // Looked up anew and counted as "ReadPerfData", apart from "OpenPerfData". A test can
        // therefore change the bytes, or end the process, between two reads of one handle.
        auto bytes =
            field(facts.Calls, facts.Processes, pid, "ReadPerfData", &FakeProcess::PerfData);
        if (!bytes) {
            return tl::unexpected(bytes.error());
        }
        // The returned view points into this buffer: it holds until the next successful Read or
        // the end of the handle. A failed Read returns earlier and leaves the old bytes in place.
        buffer = std::move(*bytes);
        return std::string_view(buffer);
    }
    const std::string& Path() const override { return path; }

private:
    // A reference, so the handle must not outlive the facts it was opened from.
    FakeProcessFacts& facts;
    std::int32_t pid;
    std::string path;
    std::string buffer;
};

// A tree of regular files held in memory, the directories implied by the files' paths.
class FakeFileView final : public platform::FileView {
public:
    explicit FakeFileView(std::map<std::string, std::string> held) : files(std::move(held)) {}

    // Lists only the direct children of dir: with "/tmp/a/b" and "/tmp/c" held, "/tmp" gives "a"
    // and "c". A dir that holds nothing gives an empty list, not an error.
    platform::ListedNames MatchNames(const std::string& dir,
                                     std::string_view pattern) const override {
        std::string prefix = dir;
        // Drops trailing slashes but keeps a lone "/", so "/tmp//" and "/tmp" list the same names.
        while (prefix.size() > 1 && prefix.back() == '/') {
            prefix.pop_back();
        }
        // The closing slash keeps "/tmp" from matching "/tmpfile"; the root already ends in one.
        prefix += prefix == "/" ? "" : "/";
        // A set, because several files below one subdirectory each yield its name; it also sorts
        // the names.
        std::set<std::string> names;
        for (const auto& [path, content] : files) {
            if (path.starts_with(prefix)) {
                const std::string rest = path.substr(prefix.size());
                const std::string name = rest.substr(0, rest.find('/'));
                if (!name.empty() && util::WildcardMatch(name, pattern)) {
                    names.insert(name);
                }
            }
        }
        return {{names.begin(), names.end()}, false};
    }

    bool MayExist(const std::string& path) const override {
        return std::any_of(files.begin(), files.end(), [&](const auto& file) {
            // Either a held file or a directory implied by one: "/tmp/a" makes "/tmp" exist, but
            // not "/tm".
            return file.first == path || file.first.starts_with(path + "/");
        });
    }

    // The tree holds no links, so both questions have the same answer.
    bool MayExistUnlinked(const std::string& path) const override { return MayExist(path); }

    util::Result<std::string> ReadFile(const std::string& path,
                                       std::size_t maxBytes) const override {
        const auto it = files.find(path);
        // Only files are keys, so reading an implied directory fails in the same way as reading a
        // missing path.
        if (it == files.end()) {
            return util::Fail(fmt::format("reading {} failed: No such file or directory", path));
        }
        // Longer content is cut without an error: "abcdef" with maxBytes 4 gives "abcd".
        return it->second.substr(0, maxBytes);
    }

    util::Result<platform::OwnedText> ReadOwnedFile(const std::string& path,
                                                    std::size_t maxBytes) const override {
        // The lambda runs only on success; a failed read passes through with its error. Fields of
        // OwnedText other than Text keep their defaults.
        return ReadFile(path, maxBytes).map([](std::string&& text) {
            platform::OwnedText owned;
            owned.Text = std::move(text);
            return owned;
        });
    }

private:
    std::map<std::string, std::string> files;
};

}  // namespace

util::Result<platform::NamespaceFacts> FakeProcessFacts::Namespaces(std::int32_t pid) {
    return field(Calls, Processes, pid, "Namespaces", &FakeProcess::Namespaces);
}

util::Result<std::unique_ptr<platform::FileView>> FakeProcessFacts::OpenRootView(std::int32_t pid) {
    auto files = field(Calls, Processes, pid, "OpenRootView", &FakeProcess::RootFiles);
    if (!files) {
        return tl::unexpected(files.error());
    }
    // The view owns a copy of the files as they were at this call. Later changes to the process
    // don't reach it, unlike an open performance-data handle.
    return std::make_unique<FakeFileView>(std::move(*files));
}

util::Result<std::unique_ptr<platform::PerfDataFile>> FakeProcessFacts::OpenPerfData(
    std::int32_t pid) {
    // Fetched only to learn whether opening should fail; the bytes are dropped, since the handle
    // looks them up again on each Read.
    auto bytes = field(Calls, Processes, pid, "OpenPerfData", &FakeProcess::PerfData);
    if (!bytes) {
        return tl::unexpected(bytes.error());
    }
    return std::make_unique<FakePerfDataFile>(*this, pid);
}

namespace {

class FakeOpenedProgram final : public platform::OpenedProgram {
public:
    explicit FakeOpenedProgram(platform::ProgramFile identity) : file(identity) {}
    platform::ProgramFile File() const override { return file; }
    // Nothing is opened, so there is no descriptor to hand out.
    int Handle() const override { return -1; }

private:
    platform::ProgramFile file;
};

}  // namespace

util::Result<std::shared_ptr<const platform::OpenedProgram>> FakeProcessFacts::OpenOwnProgram(
    std::int32_t pid, const std::string& word) {
    // Doesn't go through field, because NotOwnProgram works the other way round: a set value is
    // the failure message, an empty one means success.
    ++Calls["OpenOwnProgram"];
    const auto process = Processes.find(pid);
    if (process == Processes.end()) {
        return util::Fail("no such process", 3);
    }
    if (process->second.NotOwnProgram) {
        return util::Fail(*process->second.NotOwnProgram);
    }
    const auto known = ProgramFiles.find(word);
    // A word without a scripted file gets one derived from its hash, so within a test run the same
    // word always gives an equal identity. To make two words name one file, put both into
    // ProgramFiles with the same value.
    const platform::ProgramFile file =
        known != ProgramFiles.end()
            ? known->second
            : platform::ProgramFile{0, static_cast<std::uint64_t>(std::hash<std::string>{}(word))};
    return std::make_shared<const FakeOpenedProgram>(file);
}

bool FakeProcessFacts::Superuser() {
    ++Calls["Superuser"];
    return IsSuperuser;
}

util::Result<std::vector<std::int32_t>> FakeProcessFacts::ListPids() {
    ++Calls["ListPids"];
    if (ListFails) {
        return util::Fail("ListPids: the process table is not readable");
    }
    std::vector<std::int32_t> pids;
    // The map is ordered by pid, so the list is ascending: 7 comes before 42 whatever the order of
    // insertion. A process is listed even when none of its facts are readable.
    for (const auto& [pid, process] : Processes) {
        pids.push_back(pid);
    }
    return pids;
}

// Here and in the queries below, the key in Calls is the method's name, which may differ from the
// field's: CpuThrottle counts under "CpuThrottle" but reads Throttling.
util::Result<std::string> FakeProcessFacts::CommandLine(std::int32_t pid) {
    return field(Calls, Processes, pid, "CommandLine", &FakeProcess::Cmd);
}

util::Result<std::string> FakeProcessFacts::ExecutablePath(std::int32_t pid) {
    return field(Calls, Processes, pid, "ExecutablePath", &FakeProcess::Exe);
}

util::Result<platform::MemoryUsage> FakeProcessFacts::Memory(std::int32_t pid) {
    return field(Calls, Processes, pid, "Memory", &FakeProcess::Memory);
}

util::Result<std::int32_t> FakeProcessFacts::ThreadCount(std::int32_t pid) {
    return field(Calls, Processes, pid, "ThreadCount", &FakeProcess::Threads);
}

util::Result<std::string> FakeProcessFacts::Owner(std::int32_t pid) {
    return field(Calls, Processes, pid, "Owner", &FakeProcess::Owner);
}

util::Result<std::uint64_t> FakeProcessFacts::StartTime(std::int32_t pid) {
    return field(Calls, Processes, pid, "StartTime", &FakeProcess::StartTime);
}

// Read from a field of its own, not derived from StartTime: a test that needs both must set both.
util::Result<std::int64_t> FakeProcessFacts::StartedNanos(std::int32_t pid) {
    return field(Calls, Processes, pid, "StartedNanos", &FakeProcess::StartedNanos);
}

util::Result<platform::UserIdentity> FakeProcessFacts::Identity(std::int32_t pid) {
    return field(Calls, Processes, pid, "Identity", &FakeProcess::Identity);
}

util::Result<std::chrono::nanoseconds> FakeProcessFacts::CpuTime(std::int32_t pid) {
    return field(Calls, Processes, pid, "CpuTime", &FakeProcess::Cpu);
}

util::Result<std::vector<platform::ThreadTime>> FakeProcessFacts::ThreadTimes(std::int32_t pid) {
    return field(Calls, Processes, pid, "ThreadTimes", &FakeProcess::ThreadTimes);
}

util::Result<platform::CpuThrottling> FakeProcessFacts::CpuThrottle(std::int32_t pid) {
    return field(Calls, Processes, pid, "CpuThrottle", &FakeProcess::Throttling);
}

// An empty list is a successful answer, a process without connections; only an unset field fails.
util::Result<std::vector<platform::Connection>> FakeProcessFacts::Connections(std::int32_t pid) {
    return field(Calls, Processes, pid, "Connections", &FakeProcess::Connections);
}

util::Result<std::int64_t> FakeProcessFacts::DescriptorCount(std::int32_t pid) {
    return field(Calls, Processes, pid, "DescriptorCount", &FakeProcess::Descriptors);
}

util::Result<platform::LimitedMemory> FakeProcessFacts::MemoryAgainstLimit(std::int32_t pid) {
    return field(Calls, Processes, pid, "MemoryAgainstLimit", &FakeProcess::Limited);
}

util::Result<std::string> FakeProcessFacts::CurrentUser() {
    ++Calls["CurrentUser"];
    // Belongs to no process, so it is independent of every scripted Owner and still answers when
    // Processes is empty.
    if (!User) {
        return util::Fail("CurrentUser: no user name");
    }
    return *User;
}

}  // namespace trevlin::fakes
