#include "mqtt/trace.hpp"

#include <gtest/gtest.h>

#include "mqtt/async_util.hpp"
#include "mqtt/log_capture.hpp"
#include "mqtt/manager.hpp"
#include "support/mosquitto.hpp"

namespace {

TEST(Trace, MasksPayloadsAndSecrets) {
    mqtt::trace::remember_secret(9001, "s3cr3t-token");
    struct Case {
        const char* line;
        const char* masked;
    };
    const Case cases[] = {
        {"20261216 062710.283 3 dev1 -> PUBLISH msgid: 2 qos: 1 retained: 0 rc 0 payload "
         "len(20): {\"secret\":\"hunter2\"}\n",
         "20261216 062710.283 3 dev1 -> PUBLISH msgid: 2 qos: 1 retained: 0 rc 0 payload len(20)"},
        {"3 dev1 <- PUBLISH msgid: 1 qos: 1 retained: 0 payload len(5): a)b)c",
         "3 dev1 <- PUBLISH msgid: 1 qos: 1 retained: 0 payload len(5)"},
        {"truncated payload len(12", "truncated payload len"},
        {"password s3cr3t-token and s3cr3t-token again", "password *** and *** again"},
        {"3 dev1 -> CONNECT version 4 clean: 1 (0)", "3 dev1 -> CONNECT version 4 clean: 1 (0)"},
        {"serverURI tcp://dev1:Uri-S3cret@127.0.0.1:1883 ok",
         "serverURI tcp://***@127.0.0.1:1883 ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt::trace::mask(c.line), c.masked) << c.line;
    mqtt::trace::forget_secret(9001);
    EXPECT_EQ(mqtt::trace::mask("s3cr3t-token"), "s3cr3t-token");
}

}  // namespace

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A broker URI with userinfo: neither the agent's connecting line nor the library's lines show
// its password, whether or not the connection can be made.
TEST(Trace, BrokerUriUserinfoReachesNoLine) {
    test_support::Mosquitto broker({.users = {{"dev1", "pw-Secret-4711"}}});
    platform::log::init("trace", "never");
    mqtt::trace::apply_log_level();
    std::vector<std::string> lines;
    {
        mqtt_test::LogCapture logs;
        std::string uri = broker.uri();
        uri.insert(uri.find("://") + 3, "dev1:Uri-S3cret-93@");
        mqtt::config::MqttConfig config(uri, "dev1");
        config.username = "dev1";
        config.password = "pw-Secret-4711";
        auto manager = mqtt::manager::MqttConnectionManager::create(config);
        if (manager) {
            mqtt_test::run([&]() -> asio::awaitable<void> {
                if (co_await manager->connect())
                    platform::discard(co_await manager->disconnect());
            });
        }
        lines = logs.all();
    }
    platform::log::init("info", "never");
    mqtt::trace::apply_log_level();
    bool connecting = false;
    for (const auto& line : lines) {
        connecting =
            connecting || line.find("Connecting to MQTT broker at tcp://***@") != std::string::npos;
        EXPECT_EQ(line.find("Uri-S3cret-93"), std::string::npos) << line;
    }
    EXPECT_TRUE(connecting || lines.empty());
}

TEST(Trace, LibraryLinesReachTheLogWithoutPasswordsOrPayloads) {
    test_support::Mosquitto broker({.users = {{"dev1", "pw-Secret-4711"}}});
    platform::log::init("info,paho_mqtt_c=trace", "never");
    mqtt::trace::apply_log_level();
    std::vector<std::string> lines;
    {
        mqtt_test::LogCapture logs;
        mqtt::config::MqttConfig config(broker.uri(), "dev1");
        config.username = "dev1";
        config.password = "pw-Secret-4711";
        auto manager = mqtt::manager::MqttConnectionManager::create(config);
        ASSERT_TRUE(manager.has_value());
        mqtt_test::run([&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await manager->connect());
            CO_ASSERT_TRUE(co_await manager->subscribe("/device/dev1/message/up/+/", 1));
            auto stream = manager->take_stream(8);
            const std::string secret = "{\"token\":\"hunter2-Classified\"}";
            CO_ASSERT_TRUE(co_await manager->publish("/device/dev1/message/up/echo/",
                                                     platform::Bytes::copy_from(secret), 1, false));
            auto item = co_await mqtt_test::next_item(stream, 5s);
            EXPECT_TRUE(item && *item && (**item).payload.as_text() == secret);
            EXPECT_TRUE(co_await manager->disconnect());
        });
        lines = logs.all();
    }
    platform::log::init("info", "never");
    mqtt::trace::apply_log_level();

    std::size_t library_lines = 0, publish_lines = 0;
    for (const auto& line : lines) {
        if (line.find(" paho_mqtt_c] ") != std::string::npos)
            ++library_lines;
        if (line.find("PUBLISH") != std::string::npos)
            ++publish_lines;
        EXPECT_EQ(line.find("pw-Secret-4711"), std::string::npos) << line;
        // The library shows the first 20 bytes of a payload.
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    EXPECT_GT(library_lines, 10u);
    EXPECT_GE(publish_lines, 2u);  // sent and received
}

}  // namespace
