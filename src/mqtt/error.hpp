#pragma once
// Failures of the MQTT layer. The display texts appear in log lines and replies.
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace mqtt::error {

// A failure reported by the MQTT library: its return code (zero or negative), the broker's
// CONNACK return code (1 to 5) or a refused subscription (128), with a text.
struct LibraryError {
    int code = 0;
    std::string message;

    // Built from a return code of a library call.
    static LibraryError from_code(int code);
    // Built from the failure data of a completion (its message may be missing).
    static LibraryError from_failure(int code, const char* message);

    // "{message} (code {code})".
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

class MqttError {
  public:
    enum class Kind { Client, NotConnected, Subscribe, Publish };

    static MqttError client(LibraryError source);
    static MqttError not_connected();
    static MqttError subscribe(std::string topic, LibraryError source);
    static MqttError publish(LibraryError source);

    Kind kind() const { return kind_; }
    // The library error of Client, Subscribe and Publish.
    const std::optional<LibraryError>& library_error() const { return source_; }
    // The filter of Subscribe; empty otherwise.
    const std::string& topic() const { return topic_; }

    // "MQTT client error: {}", "not connected to broker", "subscribe failed for topic '{}': {}",
    // "publish failed: {}".
    std::string display() const;
    // The case name with its fields, e.g. Subscribe { topic: "t", source: LibraryError {...} }.
    std::string debug() const;
    // The chained form: the display text, then the library error as the cause for Client and
    // Subscribe (Publish and NotConnected have no cause).
    platform::Error to_error() const;

  private:
    Kind kind_ = Kind::NotConnected;
    std::optional<LibraryError> source_;
    std::string topic_;
};

template <typename T = void>
using Result = platform::Expected<T, MqttError>;

}  // namespace mqtt::error

template <>
struct fmt::formatter<mqtt::error::MqttError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const mqtt::error::MqttError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
