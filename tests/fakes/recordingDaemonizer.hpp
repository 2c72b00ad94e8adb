// A daemonizer for unit tests: records what it was asked to launch and launches nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/daemonizer.hpp"

namespace trevlin::fakes {

/// Answers CopyPid, or fails with Failure when that is set; every request is kept in Launched.
/// Tells that this process is a detached copy when DetachedCopy is set.
class RecordingDaemonizer final : public platform::Daemonizer {
public:
    util::Result<int> Launch(const platform::DaemonSettings& settings) override {
        Launched.push_back(settings);
        if (!Failure.empty()) {
            return util::Fail(Failure);
        }
        return CopyPid;
    }
    bool IsDetachedCopy() const override { return DetachedCopy; }

    int CopyPid = 4321;
    std::vector<platform::DaemonSettings> Launched;
    std::string Failure;
    bool DetachedCopy = false;
};

}  // namespace trevlin::fakes
