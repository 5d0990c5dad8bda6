#pragma once
// Settings of the MQTT session. A plain record: the owner may write the fields directly
// (start-up fills in the user name and password after construction).
#include <chrono>
#include <optional>
#include <string>

namespace mqtt::config {

struct MqttConfig {
    // Defaults: no credentials, keep-alive 30 s, connect time-out 10 s, reconnect waits from
    // 1 s up to 60 s, clean session, TLS exactly for "ssl://" and "mqtts://" URIs.
    MqttConfig(std::string broker_uri, std::string client_id);

    std::string broker_uri;  // scheme "://" host ":" port
    std::string client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds min_retry_interval = std::chrono::seconds(1);
    std::chrono::nanoseconds max_retry_interval = std::chrono::seconds(60);
    bool clean_session = true;
    bool use_tls = false;
};

// Case-sensitive: "SSL://" is not TLS.
bool uri_uses_tls(std::string_view broker_uri);

// Whole seconds as the library wants them: fractions dropped, at least 1.
int whole_seconds_at_least_one(std::chrono::nanoseconds d);

}  // namespace mqtt::config
