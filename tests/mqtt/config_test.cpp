#include "mqtt/config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using mqtt::config::MqttConfig;

TEST(MqttConfig, Defaults) {
    const MqttConfig c("tcp://broker:1883", "dev-1");
    EXPECT_EQ(c.broker_uri, "tcp://broker:1883");
    EXPECT_EQ(c.client_id, "dev-1");
    EXPECT_FALSE(c.username);
    EXPECT_FALSE(c.password);
    EXPECT_EQ(c.keep_alive, 30s);
    EXPECT_EQ(c.connect_timeout, 10s);
    EXPECT_EQ(c.min_retry_interval, 1s);
    EXPECT_EQ(c.max_retry_interval, 60s);
    EXPECT_TRUE(c.clean_session);
    EXPECT_FALSE(c.use_tls);
}

TEST(MqttConfig, TlsExactlyForSslAndMqttsSchemes) {
    struct Case {
        const char* uri;
        bool tls;
    };
    const Case cases[] = {{"ssl://h:8883", true},    {"mqtts://h:8883", true},
                          {"tcp://h:1883", false},   {"SSL://h:8883", false},
                          {"Mqtts://h:8883", false}, {"ssl:/h:8883", false},
                          {"wss://h:443", false},    {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(MqttConfig(c.uri, "d").use_tls, c.tls) << c.uri;
}

TEST(MqttConfig, WholeSecondsAtLeastOne) {
    using mqtt::config::whole_seconds_at_least_one;
    EXPECT_EQ(whole_seconds_at_least_one(0s), 1);
    EXPECT_EQ(whole_seconds_at_least_one(999ms), 1);
    EXPECT_EQ(whole_seconds_at_least_one(1900ms), 1);
    EXPECT_EQ(whole_seconds_at_least_one(30s), 30);
    EXPECT_EQ(whole_seconds_at_least_one(-5s), 1);
    EXPECT_EQ(whole_seconds_at_least_one(std::chrono::hours(24 * 365 * 100)), INT_MAX);
}

}  // namespace
