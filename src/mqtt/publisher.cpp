#include "mqtt/publisher.hpp"

#include <exception>

namespace mqtt::publisher {

asio::awaitable<void> MqttPublisher::publish(std::string topic, platform::Bytes payload,
                                             int qos) const {
    if (!client_.is_connected())
        co_return;
    // Fire and forget, as while disconnected: callers go on whatever the outcome, and the
    // publisher logs nothing of its own.
    const auto sent = co_await client_.send(std::move(topic), std::move(payload), qos, false);
    sent.discard();
}

asio::awaitable<void> MqttPublisher::publish_json(std::string topic, platform::json::Value value,
                                                  int qos) const {
    std::string text;
    try {
        text = platform::json::dump(value);
    } catch (const std::exception&) {
        co_return;
    }
    co_await publish(std::move(topic), platform::Bytes::copy_from(text), qos);
}

}  // namespace mqtt::publisher
