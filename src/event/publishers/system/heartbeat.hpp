#pragma once
#include <cstdint>
#include <string_view>

#include "core/models/mqtt.hpp"

namespace event::publishers::system::heartbeat {

inline qelvor_core::models::mqtt::Heartbeat build(std::string_view device_id,
                                                  std::string_view hostname,
                                                  std::uint64_t timestamp) {
    return {std::string(device_id), std::string(hostname), timestamp};
}

}  // namespace event::publishers::system::heartbeat
