// Every test here runs the agent, and runs it only in a mount namespace with a /run of its own
// (support/agent_process.hpp): where such a namespace cannot be made, they are all skipped with
// the reason rather than let the agent write the host's /run.
#include <gtest/gtest.h>

#include "support/agent_process.hpp"

namespace {

class PrivateRun : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const auto& why = test_support::private_run::unavailable())
            GTEST_SKIP() << *why;
    }
};

[[maybe_unused]] const ::testing::Environment* const kPrivateRun =
    ::testing::AddGlobalTestEnvironment(new PrivateRun);

}  // namespace
