#include "mqtt/config.hpp"

#include <limits>

namespace mqtt::config {

MqttConfig::MqttConfig(std::string uri, std::string id)
    : broker_uri(std::move(uri)), client_id(std::move(id)), use_tls(uri_uses_tls(broker_uri)) {}

bool uri_uses_tls(std::string_view broker_uri) {
    return broker_uri.starts_with("ssl://") || broker_uri.starts_with("mqtts://");
}

int whole_seconds_at_least_one(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (secs < 1)
        return 1;
    if (secs > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(secs);
}

}  // namespace mqtt::config
