// The best-effort publisher against a real mosquitto on loopback.
#include "mqtt/publisher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "mqtt/async_util.hpp"
#include "mqtt/log_capture.hpp"
#include "platform/runtime/task.hpp"
#include "support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using mqtt::manager::MqttConnectionManager;
using mqtt::publisher::MqttPublisher;
using mqtt_test::eventually;
using mqtt_test::LogCapture;
using mqtt_test::run;
using mqtt_test::sleep_for;
using test_support::Mosquitto;
using test_support::Subscriber;
namespace asio = boost::asio;

constexpr const char* kStatusTopic = "/device/dev1/message/down/container_run/";

MqttConnectionManager make_manager(const Mosquitto& broker) {
    mqtt::config::MqttConfig c(broker.uri(), "dev1");
    c.username = "dev1";
    c.password = "pw1";
    auto m = MqttConnectionManager::create(std::move(c));
    if (!m)
        throw std::runtime_error(m.error().display());
    return std::move(*m);
}

TEST(MqttPublisher, SkipsSilentlyWhileDisconnectedAndDropsFailures) {
    Mosquitto broker({.users = {{"dev1", "pw1"}}});
    Subscriber sub(broker, {"/device/dev1/#"});
    LogCapture logs;
    auto manager = make_manager(broker);
    const MqttPublisher publisher(manager.client());
    run([&]() -> asio::awaitable<void> {
        co_await publisher.publish(kStatusTopic, platform::Bytes::copy_from("early"), 1);
        platform::json::Value small = {{"a", 1}};
        co_await publisher.publish_json(kStatusTopic, small, 1);
        EXPECT_TRUE(co_await manager.connect());
        co_await publisher.publish(kStatusTopic, platform::Bytes::copy_from("bad qos"), 7);
        co_await publisher.publish(kStatusTopic, platform::Bytes::copy_from("sent"), 1);
        EXPECT_TRUE(co_await manager.disconnect());
    });
    ASSERT_TRUE(sub.wait_for(1));
    std::this_thread::sleep_for(200ms);
    const auto got = sub.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "sent");
    // Only the manager's own lines and the MQTT library's (which may warn of its own threads
    // on a disconnect): the publisher logs nothing.
    for (const auto& line : logs.all()) {
        EXPECT_TRUE(line.find("mqtt::manager]") != std::string::npos ||
                    line.find("paho_mqtt_c]") != std::string::npos)
            << line;
    }
}

TEST(MqttPublisher, PublishesCompactJsonInTheValuesOrderNotRetained) {
    Mosquitto broker({.users = {{"dev1", "pw1"}}});
    Subscriber sub(broker, {"/device/dev1/#"});
    auto manager = make_manager(broker);
    const MqttPublisher publisher(manager.client());
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await manager.connect());
        platform::json::Value value = platform::json::Value::object();
        value["status"] = "running";
        value["action"] = "container_run";
        value["detail"] = {{"z", 1}, {"a", {1, 2.5, nullptr}}};
        value["text"] = "\u00e9 \"q\"";
        co_await publisher.publish_json(kStatusTopic, value, 1);
        EXPECT_TRUE(co_await manager.disconnect());
    });
    ASSERT_TRUE(sub.wait_for(1));
    const auto m = sub.messages().at(0);
    EXPECT_EQ(m.topic, kStatusTopic);
    EXPECT_EQ(
        m.payload,
        "{\"status\":\"running\",\"action\":\"container_run\",\"detail\":{\"z\":1,\"a\":[1,2.5,"
        "null]},\"text\":\"\u00e9 \\\"q\\\"\"}");
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retained);
}

TEST(MqttPublisher, NothingIsQueuedDuringAnOutageAndPublishingResumesAfterReconnection) {
    Mosquitto broker({.users = {{"dev1", "pw1"}}});
    auto manager = make_manager(broker);
    const MqttPublisher publisher(manager.client());
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await manager.connect());
        broker.stop();
        EXPECT_TRUE(co_await eventually([&] { return !manager.is_connected(); }));
        co_await publisher.publish(kStatusTopic, platform::Bytes::copy_from("during outage"), 1);
        broker.start();
        Subscriber sub(broker, {"/device/dev1/#"});
        EXPECT_TRUE(co_await eventually([&] { return manager.is_connected(); }, 15s));
        co_await publisher.publish(kStatusTopic, platform::Bytes::copy_from("after"), 1);
        EXPECT_TRUE(sub.wait_for(1));
        co_await sleep_for(200ms);
        const auto got = sub.messages();
        EXPECT_EQ(got.size(), 1u);
        if (!got.empty()) {
            EXPECT_EQ(got[0].payload, "after");
        }
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

TEST(MqttPublisher, ManyTasksPublishAtOnceOverTheSharedHandle) {
    Mosquitto broker({.users = {{"dev1", "pw1"}}});
    Subscriber sub(broker, {"/device/dev1/#"});
    auto manager = make_manager(broker);
    constexpr int kTasks = 8;
    constexpr int kEach = 25;
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await manager.connect());
        std::vector<platform::runtime::TaskHandle> tasks;
        // Not inside the spawn expression: g++ 12 destroys a capturing temporary in a full
        // expression with co_await twice.
        const auto executor = co_await asio::this_coro::executor;
        for (int t = 0; t < kTasks; ++t) {
            const MqttPublisher publisher(manager.client());
            tasks.push_back(
                platform::runtime::spawn(executor, [publisher, t]() -> asio::awaitable<void> {
                    for (int i = 0; i < kEach; ++i) {
                        co_await publisher.publish(
                            kStatusTopic,
                            platform::Bytes::copy_from(std::to_string(t) + "/" + std::to_string(i)),
                            1);
                    }
                }));
        }
        for (auto& task : tasks)
            co_await task.join();
        EXPECT_TRUE(co_await manager.disconnect());
    });
    ASSERT_TRUE(sub.wait_for(kTasks * kEach));
    std::set<std::string> distinct;
    for (const auto& m : sub.messages())
        distinct.insert(m.payload);
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTasks * kEach));
}

}  // namespace
