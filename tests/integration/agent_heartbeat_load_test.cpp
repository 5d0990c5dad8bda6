// Heartbeats while a hundred container runs start at once, at every log level: the main loop is
// held by nothing the runs do (their spawns, their log lines, their status and reply publishes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using test_support::Subscriber;
using Clock = std::chrono::steady_clock;
using namespace agent_fixture;

constexpr auto kLoadHeartbeat = 1s;

class AgentHeartbeatLoadTest : public ::testing::TestWithParam<const char*> {
  protected:
    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;

    void SetUp() override {
        backend.set_script({{"routes",
                             {{"POST /fleet-devices/event/token",
                               enroll_answer(broker, kLoadHeartbeat.count())}}}});
    }
};

INSTANTIATE_TEST_SUITE_P(LogLevels, AgentHeartbeatLoadTest,
                         ::testing::Values("info", "debug", "trace"),
                         [](const auto& info) { return std::string(info.param); });

// A hundred two-second runs at once on a one-second heartbeat: no gap between heartbeats at the
// broker beyond three periods, plus what the machine's load added to wake-ups meanwhile. Their
// spawns held the runtime's threads, and so the main loop, for 4 to 6 s.
TEST_P(AgentHeartbeatLoadTest, HundredRunsAtOnceKeepHeartbeatsWithinThreePeriods) {
    constexpr int kRuns = 100;
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(agent_env(backend, GetParam()));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log().substr(0, 20000);
    std::ofstream(agent.docker_dir() / "script.json")
        << R"({"run": {"sleep": 2, "stdout": "cid\n"}})";
    ASSERT_TRUE(heartbeats.wait_for(3, 10s));

    std::string lines;
    for (int i = 0; i < kRuns; ++i)
        lines += R"({"id":"run-)" + std::to_string(i) + R"(","image":"nginx"})" + "\n";
    auto args = broker.client_args();
    for (auto a : {"-q", "1", "-t", "/device/dev-1/message/up/container_run/", "-l"})
        args.push_back(a);
    WakeUpProbe probe;
    const auto flood = Clock::now();
    test_support::mosquitto_detail::run_tool("mosquitto_pub", std::move(args), lines);
    ASSERT_TRUE(replies.wait_for(kRuns, 60s)) << agent.log().substr(0, 20000);
    const auto done = Clock::now();
    const auto so_far = heartbeats.messages().size();
    ASSERT_TRUE(heartbeats.wait_for(so_far + 1, 10s)) << "no heartbeat after the burst";
    probe.stop();

    std::size_t succeeded = 0;
    for (const auto& m : replies.messages())
        succeeded += json::parse(m.payload)["success"] == true;
    EXPECT_EQ(succeeded, static_cast<std::size_t>(kRuns));

    // From the last heartbeat before the flood to the first after the replies. A heartbeat takes
    // three wake-ups that no code of the agent's can hasten on a loaded machine: the loop's timer,
    // the broker and the subscriber here. Each may be as late as the probe saw. A hundred spawns at
    // once also hold up the agent's threads a while even off the runtime (most likely its memory
    // map lock, which each posix_spawn takes to map and unmap a stack): one more period of slack,
    // well short of the 4 to 6 s the spawns on the runtime's threads took.
    EXPECT_TRUE(heartbeat_gaps_within(heartbeats.messages(), flood, done,
                                      3 * kLoadHeartbeat + 3 * probe.worst(), probe.worst()));
}

}  // namespace
