// Subscriptions and their renewal against a scripted broker that refuses or drops a SUBSCRIBE
// when told to (a real broker cannot be made to refuse for a while, then grant).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/async_util.hpp"
#include "mqtt/log_capture.hpp"
#include "mqtt/manager.hpp"
#include "support/scripted_broker.hpp"

namespace mqtt_subscription_test {

using namespace std::chrono_literals;
using mqtt::config::MqttConfig;
using mqtt::error::MqttError;
using mqtt::manager::MqttConnectionManager;
using mqtt_test::LogCapture;
using mqtt_test::next_item;
using mqtt_test::run;
using nlohmann::json;
using test_support::ScriptedBroker;
namespace asio = boost::asio;

constexpr const char* kCommands = "/device/dev1/message/up/+/";
constexpr const char* kCommand = "/device/dev1/message/up/ping/";
constexpr const char* kRefusal =
    "ERROR mqtt::manager] Re-subscription failed: subscribe failed for topic "
    "'/device/dev1/message/up/+/': refused by the broker (code 128)";

MqttConnectionManager manager_for(const ScriptedBroker& broker) {
    auto m = MqttConnectionManager::create(MqttConfig(broker.uri(), "dev1"));
    if (!m)
        throw std::runtime_error(m.error().display());
    return std::move(*m);
}

// What reached the stream after start-up: connection ends, then the first message.
struct AfterStart {
    std::size_t ends = 0;
    std::optional<mqtt::manager::ReceivedMessage> message;
};

// Connects, subscribes the command filter, renews `renewed` after every later connection, takes
// the stream (as start-up does) and publishes one message, which the scripted broker answers by
// dropping the connection. Then waits for the first message that reaches the stream.
asio::awaitable<AfterStart> start_and_wait_for_a_message(MqttConnectionManager& manager,
                                                         std::vector<std::string> renewed) {
    AfterStart out;
    if (!co_await manager.connect() || !co_await manager.subscribe(kCommands, 1))
        co_return out;
    std::vector<int> qos(renewed.size(), 1);
    manager.on_reconnect(std::move(renewed), std::move(qos));
    auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);
    auto published = co_await manager.publish("/device/dev1/message/down/heartbeat/",
                                              platform::Bytes::copy_from("{}"), 0, false);
    if (!published)
        co_return out;
    for (;;) {
        auto item = co_await next_item(stream, 30s);
        if (!item)
            co_return out;
        if (*item) {
            out.message = std::move(**item);
            co_return out;
        }
        ++out.ends;
    }
}

json command_step() {
    const json command = {{"topic", kCommand}, {"payload", "hello"}, {"qos", 1}};
    return {{"publish", json::array({command})}};
}

json refuse_step() {
    return {{"codes", json::array({0x80})}};
}

// The SUBSCRIBEs' answers, one step each in order.
json script(std::vector<json> steps) {
    return {{"subscribes", json(std::move(steps))}};
}

TEST(MqttSubscription, RefusedFiltersInTheBrokersAnswer) {
    const std::vector<std::string> one{"a"};
    const std::vector<std::string> two{"a", "b"};
    struct Case {
        const char* name;
        const std::vector<std::string>& filters;
        std::vector<int> granted;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"granted as asked", one, {1}, {}},
        {"granted a lower QoS", one, {0}, {}},
        {"refused",
         one,
         {0x80},
         {"subscribe failed for topic 'a': refused by the broker (code 128)"}},
        {"one of two refused",
         two,
         {2, 0x80},
         {"subscribe failed for topic 'b': refused by the broker (code 128)"}},
        {"an answer short of a filter",
         two,
         {1},
         {"subscribe failed for topic 'b': no granted QoS in the answer (code -1)"}},
        {"no answer at all",
         one,
         {},
         {"subscribe failed for topic 'a': no granted QoS in the answer (code -1)"}},
        {"an invalid QoS",
         one,
         {3},
         {"subscribe failed for topic 'a': invalid granted QoS (code 3)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : mqtt::manager::detail::refused_subscriptions(c.filters, c.granted)) {
            EXPECT_EQ(e.kind(), MqttError::Kind::Subscribe) << c.name;
            got.push_back(e.display());
        }
        EXPECT_EQ(got, c.errors) << c.name;
    }
}

TEST(MqttSubscription, ASubscriptionTheBrokerRefusesFails) {
    ScriptedBroker broker(script({refuse_step()}));
    auto manager = manager_for(broker);
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        auto refused = co_await manager.subscribe(kCommands, 1);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error().kind(), MqttError::Kind::Subscribe);
        EXPECT_EQ(refused.error().display(),
                  "subscribe failed for topic '/device/dev1/message/up/+/': refused by the broker "
                  "(code 128)");
        // The next one is granted.
        EXPECT_TRUE(co_await manager.subscribe(kCommands, 1));
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

// The first connection is granted and dropped; on the second the broker refuses twice, then
// grants and sends a command.
TEST(MqttSubscription, ARefusedRenewalIsTriedAgainWithTheReconnectBackoffUntilGranted) {
    ScriptedBroker broker(
        script({json{{"drop_after_publishes", 1}}, refuse_step(), refuse_step(), command_step()}));
    LogCapture logs;
    auto manager = manager_for(broker);
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> renewed{kCommands};
        // Waits of 1 s, then 2 s, after the reconnection.
        const AfterStart got = co_await start_and_wait_for_a_message(manager, renewed);
        CO_ASSERT_TRUE(got.message.has_value());
        EXPECT_EQ(got.ends, 1u);
        EXPECT_EQ(got.message->topic, kCommand);
        EXPECT_EQ(got.message->payload.as_text(), "hello");
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_EQ(broker.subscribe_connections(), (std::vector<int>{1, 2, 2, 2})) << broker.dump();
    const auto subscribes = broker.events("subscribe");
    if (subscribes.size() == 4) {
        EXPECT_GE(subscribes[2].at("time").get<double>() - subscribes[1].at("time").get<double>(),
                  0.95);
        EXPECT_GE(subscribes[3].at("time").get<double>() - subscribes[2].at("time").get<double>(),
                  1.95);
    }
    EXPECT_EQ(logs.count(kRefusal), 2u) << logs.joined();
    EXPECT_EQ(logs.count(std::string(kRefusal) + "; retrying in 1s"), 1u) << logs.joined();
    EXPECT_EQ(logs.count(std::string(kRefusal) + "; retrying in 2s"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("Reconnected to broker, resubscribing ..."), 1u);
}

// One SUBSCRIBE renews two filters; the broker refuses the second once.
TEST(MqttSubscription, OneRefusedFilterOfARenewalIsNamedAndTriedAgain) {
    ScriptedBroker broker(script({json{{"drop_after_publishes", 1}},
                                  json{{"codes", json::array({1, 0x80})}}, command_step()}));
    LogCapture logs;
    auto manager = manager_for(broker);
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> renewed{kCommands, "/device/dev1/extra/#"};
        const AfterStart got = co_await start_and_wait_for_a_message(manager, renewed);
        CO_ASSERT_TRUE(got.message.has_value());
        EXPECT_EQ(got.ends, 1u);
        EXPECT_EQ(got.message->topic, kCommand);
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_EQ(broker.subscribe_connections(), (std::vector<int>{1, 2, 2})) << broker.dump();
    EXPECT_EQ(logs.count("ERROR mqtt::manager] Re-subscription failed: subscribe failed for topic "
                         "'/device/dev1/extra/#': refused by the broker (code 128); retrying in "
                         "1s"),
              1u)
        << logs.joined();
    EXPECT_EQ(logs.count("Re-subscription failed"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("INFO  mqtt::manager] Resubscribed after 1 failed attempts"), 1u)
        << logs.joined();
}

// The connection ends between CONNACK and SUBACK: the next connection subscribes afresh.
TEST(MqttSubscription, ARenewalCutShortByALostConnectionIsMadeOnTheNextOne) {
    ScriptedBroker broker(
        script({json{{"drop_after_publishes", 1}}, json{{"drop", true}}, command_step()}));
    LogCapture logs;
    auto manager = manager_for(broker);
    run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> renewed{kCommands};
        const AfterStart got = co_await start_and_wait_for_a_message(manager, renewed);
        CO_ASSERT_TRUE(got.message.has_value());
        EXPECT_EQ(got.ends, 2u);
        EXPECT_EQ(got.message->topic, kCommand);
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_EQ(broker.subscribe_connections(), (std::vector<int>{1, 2, 3})) << broker.dump();
    EXPECT_EQ(logs.count("Reconnected to broker, resubscribing ..."), 2u);
    EXPECT_EQ(logs.count("ERROR mqtt::manager] Re-subscription failed: subscribe failed for topic "
                         "'/device/dev1/message/up/+/': Operation discarded before completion "
                         "(code -11); the connection ended"),
              1u)
        << logs.joined();
    EXPECT_EQ(logs.count("retrying in"), 0u) << logs.joined();
}

}  // namespace mqtt_subscription_test
