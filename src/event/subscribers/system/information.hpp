#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::system {

// system_status, system_telemetry and get_system_info: the collected figures as one SystemInfo
// object. The payload is not read.
boost::asio::awaitable<HandlerResult> information(std::string payload);

}  // namespace event::subscribers::system
