#pragma once
// The apps-state report of a pass, published best effort (QoS 1) on
// "/device/{id}/message/down/apps_state/".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/models/apps.hpp"
#include "mqtt/publisher.hpp"

namespace event::reconciler::report {

using qelvor_core::models::apps::AppObservation;
using qelvor_core::models::apps::AppsStateReport;

// "web=running, db=stopped"
std::string summary(const std::vector<AppObservation>& apps);

// Seconds since the UNIX epoch now; 0 before it.
std::uint64_t unix_now();

// Nothing when the device id is not yet set; never fails, logs no warning.
boost::asio::awaitable<void> publish(const mqtt::publisher::MqttPublisher& publisher,
                                     std::string revision, std::vector<AppObservation> apps);

}  // namespace event::reconciler::report
