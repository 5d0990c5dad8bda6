#include "event/reconciler/report.hpp"

#include <chrono>
#include <exception>

#include "config/config.hpp"
#include "mqtt/topics.hpp"
#include "platform/log.hpp"

namespace event::reconciler::report {

namespace {
constexpr const char* kTarget = "event::reconciler::report";
}

std::string summary(const std::vector<AppObservation>& apps) {
    std::string out;
    for (const auto& o : apps) {
        if (!out.empty())
            out += ", ";
        out += fmt::format("{}={}", o.container_name, o.observed_state);
    }
    return out;
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

boost::asio::awaitable<void> publish(const mqtt::publisher::MqttPublisher& publisher,
                                     std::string revision, std::vector<AppObservation> apps) {
    const std::string device_id = config::device_id();
    if (device_id.empty())
        co_return;
    LOG_INFO(kTarget, "apps_state report: [{}]", summary(apps));

    AppsStateReport report;
    report.device_id = device_id;
    report.revision = std::move(revision);
    report.timestamp = unix_now();
    report.apps = std::move(apps);
    std::string topic = mqtt::topics::downstream_topic(device_id, "apps_state");

    platform::json::Value value;
    try {
        value = qelvor_core::models::apps::to_value(report);
    } catch (const std::exception&) {
        co_return;
    }
    co_await publisher.publish_json(std::move(topic), std::move(value), 1);
}

}  // namespace event::reconciler::report
