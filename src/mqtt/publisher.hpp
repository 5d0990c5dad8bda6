#pragma once
// Best-effort publishing over the shared client handle, for tasks other than the main task
// (long-running command tasks, the reconciler). While disconnected nothing is sent; failures
// are dropped; nothing is retained, queued or sent again.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "mqtt/manager.hpp"
#include "platform/bytes.hpp"
#include "platform/json/write.hpp"

namespace mqtt::publisher {

namespace asio = boost::asio;

class MqttPublisher {
  public:
    explicit MqttPublisher(manager::MqttClientHandle client) : client_(std::move(client)) {}

    // Returns at once while disconnected; otherwise waits for the library's completion.
    asio::awaitable<void> publish(std::string topic, platform::Bytes payload, int qos) const;
    // The value as compact JSON text, keys in the value's own order.
    asio::awaitable<void> publish_json(std::string topic, platform::json::Value value,
                                       int qos) const;

    const manager::MqttClientHandle& client() const { return client_; }

  private:
    manager::MqttClientHandle client_;
};

}  // namespace mqtt::publisher
