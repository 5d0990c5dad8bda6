#pragma once
// The telemetry report of the main loop's telemetry tick.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/models/mqtt.hpp"
#include "platform/error.hpp"

namespace event::publishers::system::telemetry {

boost::asio::awaitable<
    platform::Expected<qelvor_core::models::mqtt::Telemetry, qelvor_core::error::Error>>
build_report(std::string device_id);

}  // namespace event::publishers::system::telemetry
