#include "core/error.hpp"

#include <gtest/gtest.h>

namespace {

using qelvor_core::error::Error;

TEST(CoreError, DisplayTexts) {
    struct Case {
        Error error;
        std::string display;
    };
    const Case cases[] = {
        {Error::mqtt("not connected to broker"), "not connected to broker"},
        {Error::command_failed("docker exited with 1"),
         "command execution failed: docker exited with 1"},
        {Error::invalid_payload("missing field `image` at line 1 column 2"),
         "invalid payload: missing field `image` at line 1 column 2"},
        {Error::serialization("invalid UTF-8"), "serialization failed: invalid UTF-8"},
        {Error::unknown_command("foo"), "unknown command: foo"},
        {Error(Error::UnknownCommand{""}), "unknown command: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

// Stands in for the MQTT layer's error, which sits above the core.
struct FakeMqttError {
    std::string display() const { return "publish failed: timeout (code -3)"; }
};

TEST(CoreError, MqttCaseShowsTheWrappedTextUnchanged) {
    const Error e = Error::from_mqtt(FakeMqttError{});
    EXPECT_TRUE(e.is<Error::Mqtt>());
    EXPECT_EQ(e.display(), "publish failed: timeout (code -3)");
    EXPECT_EQ(fmt::format("{}", e), "publish failed: timeout (code -3)");
}

TEST(CoreError, CasesAreDistinct) {
    const Error a = Error::command_failed("x");
    EXPECT_TRUE(a.is<Error::CommandFailed>());
    EXPECT_FALSE(a.is<Error::InvalidPayload>());
    EXPECT_EQ(a.text(), "x");
    EXPECT_EQ(a, Error::command_failed("x"));
    EXPECT_NE(a, Error::invalid_payload("x"));
}

}  // namespace
