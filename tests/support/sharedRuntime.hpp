// Test suites whose tests share one sample runtime: started before a suite's first test and
// stopped after its last, so that a suite of many short watches pays for one JVM start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/sampleRuntime.hpp"

namespace trevlin::test {

/// The fixture of such a suite (default runtime options). A test fails at its start when the
/// runtime could not be started. Suites run one after another, so the one pointer serves each
/// suite in turn.
class SharedRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = SampleRuntime::Start();
        ASSERT_TRUE(started.has_value()) << started.error().Message;
        runtime = new SampleRuntime(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete runtime;
        runtime = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(runtime, nullptr);
        pid = std::to_string(runtime->Pid());
    }

    static inline SampleRuntime* runtime = nullptr;
    std::string pid;  ///< the runtime's pid in decimal
};

}  // namespace trevlin::test
