#include "mqtt/error.hpp"

#include <MQTTAsync.h>

namespace mqtt::error {
namespace {

// MQTT 3.1.1 CONNACK return codes.
const char* connack_reason(int code) {
    switch (code) {
        case 1:
            return "connection refused: unacceptable protocol version";
        case 2:
            return "connection refused: identifier rejected";
        case 3:
            return "connection refused: server unavailable";
        case 4:
            return "connection refused: bad user name or password";
        case 5:
            return "connection refused: not authorized";
        default:
            return nullptr;
    }
}

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

LibraryError LibraryError::from_code(int code) {
    if (const char* reason = connack_reason(code))
        return {code, reason};
    if (code == 0x80)
        return {code, "refused by the broker"};
    return {code, MQTTAsync_strerror(code)};
}

LibraryError LibraryError::from_failure(int code, const char* message) {
    // The library's own message for a refused connection only says "CONNACK return code".
    if (connack_reason(code) || code == 0x80 || message == nullptr || *message == '\0')
        return from_code(code);
    return {code, message};
}

std::string LibraryError::text() const {
    return fmt::format("{} (code {})", message, code);
}

std::string LibraryError::debug() const {
    return fmt::format("LibraryError {{ code: {}, message: \"{}\" }}", code, escape(message));
}

MqttError MqttError::client(LibraryError source) {
    MqttError e;
    e.kind_ = Kind::Client;
    e.source_ = std::move(source);
    return e;
}

MqttError MqttError::not_connected() {
    return MqttError();
}

MqttError MqttError::subscribe(std::string topic, LibraryError source) {
    MqttError e;
    e.kind_ = Kind::Subscribe;
    e.topic_ = std::move(topic);
    e.source_ = std::move(source);
    return e;
}

MqttError MqttError::publish(LibraryError source) {
    MqttError e;
    e.kind_ = Kind::Publish;
    e.source_ = std::move(source);
    return e;
}

std::string MqttError::display() const {
    switch (kind_) {
        case Kind::Client:
            return fmt::format("MQTT client error: {}", source_->text());
        case Kind::NotConnected:
            return "not connected to broker";
        case Kind::Subscribe:
            return fmt::format("subscribe failed for topic '{}': {}", topic_, source_->text());
        case Kind::Publish:
            return fmt::format("publish failed: {}", source_->text());
    }
    return {};
}

std::string MqttError::debug() const {
    switch (kind_) {
        case Kind::Client:
            return fmt::format("Client({})", source_->debug());
        case Kind::NotConnected:
            return "NotConnected";
        case Kind::Subscribe:
            return fmt::format("Subscribe {{ topic: \"{}\", source: {} }}", escape(topic_),
                               source_->debug());
        case Kind::Publish:
            return fmt::format("Publish({})", source_->debug());
    }
    return {};
}

platform::Error MqttError::to_error() const {
    if (kind_ == Kind::Client || kind_ == Kind::Subscribe)
        return platform::Error(source_->text()).context(display());
    return platform::Error(display());
}

}  // namespace mqtt::error
