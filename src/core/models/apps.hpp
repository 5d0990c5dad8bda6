#pragma once
// Records of the desired-apps reconciler: the document from the backend (read, and written in
// the state-file form) and the observations of one pass (written only).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json/reader.hpp"

namespace qelvor_core::models::apps {

struct DesiredApp {
    std::string app_uuid{};
    std::string app_type{};
    std::string container_name{};
    std::string desired_state{};  // "stopped" asks for a stopped container, anything else running
    std::string image{};
    std::string tag{};
    std::string config_version{};
    std::vector<std::string> env{};
    std::vector<std::string> ports{};
    std::vector<std::string> volumes{};
    std::optional<std::string> gpus{};
    std::optional<std::string> restart{};
    std::map<std::string, std::string> labels{};  // ascending byte order
    friend bool operator==(const DesiredApp&, const DesiredApp&) = default;
};

struct DesiredAppsDoc {
    std::string revision{};
    std::vector<DesiredApp> apps{};
    friend bool operator==(const DesiredAppsDoc&, const DesiredAppsDoc&) = default;
};

struct AppObservation {
    std::string app_uuid{};
    std::string container_name{};
    std::string observed_state{};  // "running", "stopped", "exited" or "error"
    std::optional<std::string> config_version{};
    std::optional<std::string> image{};
    std::optional<std::string> container_id{};
    std::optional<nlohmann::ordered_json> error{};
    friend bool operator==(const AppObservation&, const AppObservation&) = default;
};

struct AppsStateReport {
    std::string device_id{};
    std::string revision{};
    std::uint64_t timestamp = 0;
    std::vector<AppObservation> apps{};
    friend bool operator==(const AppsStateReport&, const AppsStateReport&) = default;
};

// Readers (object or array form), found by argument-dependent lookup from platform::json.
platform::json::Status json_read(platform::json::Reader& r, DesiredApp& out);
platform::json::Status json_read(platform::json::Reader& r, DesiredAppsDoc& out);
// A whole document text (a response body or a stored document).
platform::json::Result<DesiredAppsDoc> read_desired_apps_doc(std::string_view text);
platform::json::Result<DesiredAppsDoc> read_desired_apps_doc(const platform::Bytes& body);

// State-file form: every field, absent gpus/restart as null, labels in key order.
nlohmann::ordered_json to_value(const DesiredApp& v);
nlohmann::ordered_json to_value(const DesiredAppsDoc& v);
// The document alone in the pretty state-file layout (two blanks per level, no final newline).
std::string to_pretty_json(const DesiredAppsDoc& v);

// Absent optional members left out.
nlohmann::ordered_json to_value(const AppObservation& v);
nlohmann::ordered_json to_value(const AppsStateReport& v);

}  // namespace qelvor_core::models::apps
