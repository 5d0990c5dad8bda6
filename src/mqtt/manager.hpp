#pragma once
// The agent's one MQTT session with the fleet broker, on the Eclipse Paho MQTT C async client.
//
// The library runs its own threads and calls back from them. Everything it hands over reaches our
// side through thread-safe queues: received messages and connection ends through the bounded
// received-message stream, request outcomes through a handoff posted to the waiting coroutine's
// executor, connections and their ends through the waker of the task that renews the
// subscriptions. No library callback holds a reference to the client, so the library client is
// never destroyed from inside one of its own callbacks.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/config.hpp"
#include "mqtt/error.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/runtime/channel.hpp"

namespace mqtt::manager {

namespace asio = boost::asio;

struct ReceivedMessage {
    std::string topic;
    platform::Bytes payload;
    int qos = 0;
    bool retained = false;
};

// An empty item marks the end of a connection: a loss, a disconnection by the broker or an own
// disconnect request.
using ReceivedItem = std::optional<ReceivedMessage>;
using MessageStream = platform::runtime::Receiver<ReceivedItem>;

// Capacity of the received-message stream that start-up takes.
inline constexpr std::size_t kStreamCapacity = 128;

namespace detail {
class Client;

// For tests: every failure text the library reports passes through `reword` first (empty: as
// the library words it), so a test can show that no decision rests on the wording.
void reword_library_failures(std::function<std::string(std::string)> reword);

// The filters of one SUBSCRIBE that the broker's answer did not grant, given the QoS it granted
// each (at the same position): 128 is a refusal, and a missing or unknown value counts as one.
std::vector<error::MqttError> refused_subscriptions(std::span<const std::string> filters,
                                                    std::span<const int> granted);
}  // namespace detail

// Shared handle of the one library client; the library client is destroyed when the last clone
// goes. Clones may be used from several tasks at once.
class MqttClientHandle {
  public:
    MqttClientHandle() = default;

    bool is_connected() const;

    // Sends one message and waits for the library's completion: written out for QoS 0,
    // acknowledged by the broker for QoS 1 and 2. Nothing is queued while disconnected.
    asio::awaitable<platform::Expected<void, error::LibraryError>> send(std::string topic,
                                                                        platform::Bytes payload,
                                                                        int qos,
                                                                        bool retained) const;

    explicit operator bool() const { return client_ != nullptr; }

  private:
    friend class MqttConnectionManager;
    explicit MqttClientHandle(std::shared_ptr<detail::Client> c) : client_(std::move(c)) {}
    std::shared_ptr<detail::Client> client_;
};

class MqttConnectionManager {
  public:
    // Creates the library client (no connection yet). Received messages are collected from
    // this moment on and handed over by take_stream.
    static error::Result<MqttConnectionManager> create(config::MqttConfig config);

    MqttConnectionManager(MqttConnectionManager&&) noexcept = default;
    MqttConnectionManager& operator=(MqttConnectionManager&&) noexcept;
    MqttConnectionManager(const MqttConnectionManager&) = delete;
    MqttConnectionManager& operator=(const MqttConnectionManager&) = delete;
    // While connected: warns "MqttConnectionManager dropped while still connected" and asks for
    // a disconnect without waiting.
    ~MqttConnectionManager();

    // Connects with the current config (at once while connected already); automatic
    // reconnection stays on afterwards.
    asio::awaitable<error::Result<>> connect();
    // NotConnected while disconnected, Subscribe when the library or broker refuses (also a
    // SUBACK that refuses the filter).
    asio::awaitable<error::Result<>> subscribe(std::string filter, int qos);
    // Subscribes the filters again after every later (re)connection; replaces earlier lists.
    // Lists of different lengths subscribe nothing. The renewal runs as a task on the calling
    // runtime: a refused or failed one is logged at error and tried again with the reconnect's
    // backoff until the broker grants every filter or the connection ends.
    void on_reconnect(std::vector<std::string> filters, std::vector<int> qos);
    // The received-message stream. Messages received before the first call are kept (up to the
    // capacity) and come first. A later call replaces the stream; the earlier one gets nothing
    // more.
    MessageStream take_stream(std::size_t capacity);
    bool is_connected() const;
    // NotConnected while disconnected; Publish when the library reports a failure.
    asio::awaitable<error::Result<>> publish(std::string topic, platform::Bytes payload, int qos,
                                             bool retained);
    // Takes effect at the next connect.
    void set_credentials(std::string username, std::string password);
    // Disconnect (its failure ignored), then connect.
    asio::awaitable<error::Result<>> reconnect();
    // Nothing while not connected; otherwise up to 5 s for messages in flight.
    asio::awaitable<error::Result<>> disconnect();

    MqttClientHandle client() const { return handle_; }
    const config::MqttConfig& config() const { return config_; }

  private:
    MqttConnectionManager(config::MqttConfig config, MqttClientHandle handle)
        : config_(std::move(config)), handle_(std::move(handle)) {}
    void release();
    // `made`: when the last connect request went to the library.
    asio::awaitable<error::Result<>> connect_once(std::chrono::steady_clock::time_point& made);

    config::MqttConfig config_;
    MqttClientHandle handle_;
};

}  // namespace mqtt::manager
