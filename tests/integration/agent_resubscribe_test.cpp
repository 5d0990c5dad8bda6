// The agent against a scripted broker that refuses the command subscription for a while after a
// reconnection, with the scripted backend and the fake docker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/scripted_broker.hpp"

namespace agent_resubscribe_test {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::ScriptedBroker;
using namespace agent_fixture;

constexpr const char* kReplyTopic = "/device/dev-1/message/up/ping/reply";
constexpr const char* kHeartbeatTopic = "/device/dev-1/message/down/heartbeat/";

// What the agent published on the scripted broker's connection `conn` to `topic`.
std::size_t published_on(const ScriptedBroker::Events& events, int conn, const std::string& topic) {
    std::size_t n = 0;
    for (const auto& e : events)
        if (e.at("event") == "publish" && e.at("conn") == conn && e.at("topic") == topic)
            ++n;
    return n;
}

// The first connection's subscription is granted and the connection dropped after two of the
// agent's messages; on the second the broker refuses twice, then grants and sends a command.
json script() {
    const json refuse = {{"codes", json::array({0x80})}};
    const json command = {
        {"topic", "/device/dev-1/message/up/ping/"}, {"payload", R"({"id":"c1"})"}, {"qos", 1}};
    const json steps = json::array({json{{"drop_after_publishes", 2}}, refuse, refuse,
                                    json{{"publish", json::array({command})}}});
    return {{"subscribes", steps}};
}

class AgentResubscribeTest : public ::testing::Test {
  protected:
    // The first connection's subscription is granted and the connection dropped after two of
    // the agent's messages; on the second the broker refuses twice, then grants and sends a
    // command.
    ScriptedBroker broker{script()};
    Backend backend;

    void SetUp() override {
        QELVOR_SKIP_WITHOUT_PRIVATE_RUN();
        backend.set_script({{"routes",
                             {{"POST /fleet-devices/event/token",
                               test_support::EnrollAnswer{.device_id = kDevice,
                                                          .access_token = kToken,
                                                          .broker_port = broker.port(),
                                                          .heartbeat_secs = 1,
                                                          .telemetry_secs = 3600}
                                   .route()}}}});
    }
};

TEST_F(AgentResubscribeTest, ARefusedRenewalIsTriedAgainUntilCommandsArrive) {
    AgentProcess agent(agent_env(backend));
    // The reply comes after waits of 1 s and 2 s on the second connection.
    ASSERT_TRUE(broker.wait_for(
        [](const auto& events) { return published_on(events, 2, kReplyTopic) == 1; }, 40s))
        << broker.dump() << agent.log();
    EXPECT_EQ(broker.subscribe_connections(), (std::vector<int>{1, 2, 2, 2}));
    const auto events = broker.events();
    // Heartbeats went on while the subscription was refused.
    EXPECT_GE(published_on(events, 2, kHeartbeatTopic), 2u) << broker.dump();
    EXPECT_EQ(agent.count_in_log("ERROR mqtt::manager] Re-subscription failed: subscribe failed "
                                 "for topic '/device/dev-1/message/up/+/': refused by the broker "
                                 "(code 128); retrying in "),
              2u)
        << agent.log();
    EXPECT_EQ(agent.count_in_log("Command failed: unknown command: ping"), 1u) << agent.log();
}

}  // namespace agent_resubscribe_test
