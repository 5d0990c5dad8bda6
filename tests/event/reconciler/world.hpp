#pragma once
// The peers of a reconcile pass: the scripted backend serving the document, a real mosquitto
// capturing the apps-state reports, the stateful fake docker and a state directory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/reconciler/pass.hpp"
#include "event/reconciler/support.hpp"
#include "mqtt/manager.hpp"
#include "mqtt/publisher.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"

namespace reconciler_test {

inline constexpr const char* kReportTopic = "/device/dev1/message/down/apps_state/";
inline constexpr const char* kRoute = "GET /fleet-devices/event/apps-config";

class World {
  public:
    World() : sub(broker, {kReportTopic}) {
        config::set_device_id("dev1");
        config::set_access_token("tok-1");
        auto m = mqtt::manager::MqttConnectionManager::create(
            mqtt::config::MqttConfig(broker.uri(), "dev1"));
        if (!m)
            throw std::runtime_error("cannot create the MQTT client");
        manager.emplace(std::move(*m));
    }
    ~World() {
        config::set_device_id("");
        config::set_access_token("");
    }

    void serve(const nlohmann::json& doc) {
        backend.set_script({{"routes", {{kRoute, {{"status", 200}, {"json", doc}}}}}});
    }
    void serve_failure(int status, std::string body = "down") {
        backend.set_script({{"routes", {{kRoute, {{"status", status}, {"body", body}}}}}});
    }

    std::filesystem::path state_file() const { return state_dir / "apps_state.json"; }
    event::reconciler::PassOptions options(
        const platform::runtime::Clock& clock = platform::runtime::steady_clock()) const {
        return {.clock = &clock, .state_file = state_file()};
    }

    // Runs `body(publisher)` with the client connected to the broker.
    template <typename F>
    void connected(F&& body) {
        run([&]() -> asio::awaitable<void> {
            auto up = co_await manager->connect();
            EXPECT_TRUE(up.has_value());
            const mqtt::publisher::MqttPublisher publisher(manager->client());
            co_await body(publisher);
            platform::discard(co_await manager->disconnect());
        });
    }

    // One pass with the client connected.
    void pass(event::reconciler::state::CachedState& state, event::reconciler::BackoffMap& backoff,
              const platform::runtime::Clock& clock = platform::runtime::steady_clock()) {
        connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
            co_await event::reconciler::run_pass(publisher, backend.base_url(), state, backoff,
                                                 options(clock));
        });
    }

    // Waits for the n-th report (1-based) and gives it without its timestamp (checked to be
    // the time of sending); none when it did not come.
    std::optional<nlohmann::ordered_json> report(std::size_t n) {
        if (!sub.wait_for(n, std::chrono::seconds(10)))
            return std::nullopt;
        const auto m = sub.messages().at(n - 1);
        EXPECT_EQ(m.topic, kReportTopic);
        EXPECT_EQ(m.qos, 1);
        EXPECT_FALSE(m.retained);
        auto j = nlohmann::ordered_json::parse(m.payload);
        // The clock the report is stamped with: std::time reads a coarse clock that can lag
        // it by a tick, and near a second's end the report then looked a second ahead.
        const auto now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        const auto ts = j.at("timestamp").get<std::uint64_t>();
        EXPECT_TRUE(ts + 60 >= now && ts <= now) << ts;
        j.erase("timestamp");
        return j;
    }
    std::size_t reports() const { return sub.messages().size(); }

    test_support::Backend backend;
    test_support::Mosquitto broker;
    test_support::Subscriber sub;
    std::optional<mqtt::manager::MqttConnectionManager> manager;
    test_support::TempDir state_dir{"qelvor-reconciler-state"};
};

}  // namespace reconciler_test
