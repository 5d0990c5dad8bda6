#include "mqtt/error.hpp"

#include <gtest/gtest.h>

namespace {

using mqtt::error::LibraryError;
using mqtt::error::MqttError;

TEST(MqttError, DisplayTexts) {
    const LibraryError refused = LibraryError::from_failure(5, "CONNACK return code");
    const LibraryError tcp = LibraryError::from_failure(-1, "TCP/TLS connect failure");
    EXPECT_EQ(refused.text(), "connection refused: not authorized (code 5)");
    EXPECT_EQ(tcp.text(), "TCP/TLS connect failure (code -1)");
    EXPECT_EQ(LibraryError::from_code(-3).text(), "Disconnected (code -3)");
    EXPECT_EQ(LibraryError::from_failure(-1, nullptr).text(), "Failure (code -1)");
    EXPECT_EQ(LibraryError::from_failure(0x80, nullptr).text(), "refused by the broker (code 128)");

    EXPECT_EQ(fmt::format("{}", MqttError::client(refused)),
              "MQTT client error: connection refused: not authorized (code 5)");
    EXPECT_EQ(MqttError::not_connected().display(), "not connected to broker");
    EXPECT_EQ(MqttError::subscribe("/a/+/", tcp).display(),
              "subscribe failed for topic '/a/+/': TCP/TLS connect failure (code -1)");
    EXPECT_EQ(MqttError::publish(tcp).display(),
              "publish failed: TCP/TLS connect failure (code -1)");
}

TEST(MqttError, ChainShowsTheLibraryErrorAgainAsCauseExceptForPublish) {
    const LibraryError e = LibraryError::from_code(-1);
    EXPECT_EQ(MqttError::client(e).to_error().alternate(),
              "MQTT client error: Failure (code -1): Failure (code -1)");
    EXPECT_EQ(MqttError::client(e).to_error().debug(),
              "MQTT client error: Failure (code -1)\n\nCaused by:\n    Failure (code -1)");
    EXPECT_EQ(MqttError::subscribe("t", e).to_error().chain().size(), 2u);
    EXPECT_EQ(MqttError::publish(e).to_error().chain().size(), 1u);
    EXPECT_EQ(MqttError::not_connected().to_error().debug(), "not connected to broker");
}

TEST(MqttError, DebugFormNamesTheCase) {
    const LibraryError e{-1, "say \"hi\""};
    EXPECT_EQ(MqttError::client(e).debug(),
              "Client(LibraryError { code: -1, message: \"say \\\"hi\\\"\" })");
    EXPECT_EQ(MqttError::not_connected().debug(), "NotConnected");
    EXPECT_EQ(MqttError::subscribe("t/#", e).debug(),
              "Subscribe { topic: \"t/#\", source: LibraryError { code: -1, message: \"say "
              "\\\"hi\\\"\" } }");
    EXPECT_EQ(MqttError::publish(e).kind(), MqttError::Kind::Publish);
}

}  // namespace
