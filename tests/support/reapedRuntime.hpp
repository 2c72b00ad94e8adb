// Test fixtures that start one sample runtime per test and make the test process the subreaper of
// everything trevlin starts, so that a test can see (and must reap) the children trevlin leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {

/// A fresh runtime and an empty working directory for each test; the test process is a subreaper.
class ReapedRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Children that trevlin leaves behind come to this process instead of init.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        auto started = SampleRuntime::Start();
        ASSERT_TRUE(started) << started.error().Message;
        runtime = std::make_unique<SampleRuntime>(std::move(*started));
        pid = std::to_string(runtime->Pid());
    }

    std::unique_ptr<SampleRuntime> runtime;
    std::string pid;  ///< the runtime's pid in decimal
    TempDir dir;
};

}  // namespace trevlin::test
