#include "mqtt/topics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using mqtt::topics::extract_action;

TEST(Topics, Layout) {
    EXPECT_EQ(mqtt::topics::upstream_wildcard("dev-1"), "/device/dev-1/message/up/+/");
    EXPECT_EQ(mqtt::topics::upstream_reply_topic("dev-1", "container_run"),
              "/device/dev-1/message/up/container_run/reply");
    EXPECT_EQ(mqtt::topics::downstream_topic("dev-1", "heartbeat"),
              "/device/dev-1/message/down/heartbeat/");
    // Inserted unchanged, without escaping.
    EXPECT_EQ(mqtt::topics::upstream_wildcard("a/+#"), "/device/a/+#/message/up/+/");
}

TEST(Topics, ExtractAction) {
    struct Case {
        std::string topic;
        std::optional<std::string> action;
    };
    const std::string p = "/device/d1/message/up/";
    const Case cases[] = {
        {p + "Container-Run/", "container_run"},
        {p + "camera.snapshot//", "camera_snapshot"},
        {p + "a/b/", "a_b"},
        {p + "/lead/", "_lead"},
        {p + "system_info", "system_info"},
        {p + "  \t docker_ps /", "docker_ps "},     // blanks go before the slashes
        {p + "\u3000ps\u00a0/\u2003", "ps\u00a0"},  // Unicode white space at both ends
        {p + "\u00c9TAT/", "\u00c9tat"},            // only ASCII is lower-cased
        {p + "\u200bps/", "\u200bps"},              // U+200B is not white space
        {p, std::nullopt},
        {p + "///", std::nullopt},
        {p + " \t ", std::nullopt},
        {p + " / ", std::nullopt},
        {"/device/d2/message/up/ps/", std::nullopt},
        {"/device/d1/message/down/ps/", std::nullopt},
        {"device/d1/message/up/ps/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_action(c.topic, "d1"), c.action) << c.topic;
}

}  // namespace
