#include "config/config.hpp"

#include <mutex>
#include <shared_mutex>

#include "config/env.hpp"
#include "platform/text/ascii.hpp"

namespace config {

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_interval_secs(std::string_view text) {
    namespace ascii = platform::text::ascii;
    return ascii::parse_decimal<std::uint64_t>(text, ascii::Plus::allowed);
}

namespace {

std::optional<std::string> non_empty(const char* name) {
    auto value = env::var(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::optional<Seconds> interval(const char* name) {
    const auto value = env::var(name);
    if (!value)
        return std::nullopt;
    const auto secs = parse_interval_secs(*value);
    if (!secs)
        return std::nullopt;
    return Seconds(*secs);
}

}  // namespace

std::string backend_base_url_from_env() {
    const auto value = env::var("QELVOR_BACKEND_BASE_URL");
    return std::string(trim_trailing_slashes(value ? *value : DEFAULT_BACKEND_BASE_URL));
}

Config Config::from_env() {
    Config c;
    c.device_token = env::var(kDeviceTokenVariable.data()).value_or("");
    c.backend_base_url = backend_base_url_from_env();
    c.broker_uri = non_empty("QELVOR_BROKER_URI");
    c.heartbeat_interval = interval("QELVOR_HEARTBEAT_INTERVAL_SECS");
    c.telemetry_interval = interval("QELVOR_TELEMETRY_INTERVAL_SECS");
    auto registry = non_empty("QELVOR_DOCKER_REGISTRY");
    auto user = non_empty("QELVOR_DOCKER_REGISTRY_USER");
    auto password = non_empty(kRegistryPasswordVariable.data());
    // No partial override: the emptiness test comes before the registry loses its slashes.
    if (registry && user && password) {
        c.registry_override = RegistryOverride{std::string(trim_trailing_slashes(*registry)),
                                               std::move(*user), std::move(*password)};
    }
    return c;
}

namespace {

struct Holder {
    std::shared_mutex mutex;
    std::string value;

    std::string get() {
        try {
            std::shared_lock lock(mutex);
            return value;
        } catch (const std::system_error&) {
            return {};
        }
    }

    void set(std::string next) {
        try {
            std::unique_lock lock(mutex);
            value.swap(next);
        } catch (const std::system_error&) {
            // Keep the old value.
        }
        // The old text is released here, outside the lock.
    }
};

// Created on first use, never destroyed, so late readers during exit stay safe.
Holder& device_id_holder() {
    static Holder* h = new Holder();
    return *h;
}

Holder& access_token_holder() {
    static Holder* h = new Holder();
    return *h;
}

}  // namespace

std::string device_id() {
    return device_id_holder().get();
}
void set_device_id(std::string id) {
    device_id_holder().set(std::move(id));
}
std::string access_token() {
    return access_token_holder().get();
}
void set_access_token(std::string token) {
    access_token_holder().set(std::move(token));
}

}  // namespace config
