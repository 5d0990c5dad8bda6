#include "mqtt/trace.hpp"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt::trace::mask(c.line), c.masked) << c.line;
    mqtt::trace::forget_secret(9001);
    EXPECT_EQ(mqtt::trace::mask("s3cr3t-token"), "s3cr3t-token");
}

}  // namespace
