// A made-up JDK home whose bin/jstat is a shell script printing what a test put there, a command
// runner that records what it starts, and the record of a real sample runtime: for the jstat
// fallbacks of the runtime-counter triggers and the heap trigger.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {

/// A JDK home whose bin/jstat prints the file "<option>.out" the test wrote and exits with the
/// status in "status" (0 when absent).
class StandInJdk {
public:
    StandInJdk() {
        std::filesystem::create_directories(Home() + "/bin");
        const std::string script = Home() + "/bin/jstat";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "here=$(dirname \"$0\")\n"
                                 "cat \"$here/$1.out\" 2>/dev/null\n"
                                 "exit $(cat \"$here/status\" 2>/dev/null || echo 0)\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    [[nodiscard]] std::string Home() const { return dir.Path() + "/jdk"; }
    void Prints(const std::string& option, std::string_view output) const {
        std::ofstream(Home() + "/bin/" + option + ".out") << output;
    }
    void ExitsWith(int status) const { std::ofstream(Home() + "/bin/status") << status << "\n"; }

private:
    TempDir dir;
};

/// The record of a real sample runtime with pid, as discovery would give it to a trigger: its
/// owner, and the JDK home of the java that runs it (where jstat is).
inline processlocator::VarnProcess SampleRuntimeRecord(std::int32_t pid,
                                                       platform::ProcessFacts& facts) {
    processlocator::VarnProcess record;
    record.Pid = pid;
    record.Owner = facts.Owner(pid).value_or("");
    record.JavaSdkHome =
        std::filesystem::path(TREVLIN_SAMPLE_JAVA).parent_path().parent_path().string();
    return record;
}

/// Runs the real runner and keeps each request, so a test can tell what was started.
class RecordingRunner final : public platform::CommandRunner {
public:
    platform::RunOutcome Run(const platform::RunRequest& request) override {
        Requests.push_back(request);
        return real.Run(request);
    }
    std::vector<platform::RunRequest> Requests;

private:
    platform::LinuxCommandRunner real;
};

}  // namespace trevlin::test
