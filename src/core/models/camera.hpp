#pragma once
// Models of the camera commands: the three payloads (read only), their nested Cred and
// RealsenseCfg, the camera kind, and one discovered camera (written only).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json/reader.hpp"

namespace qelvor_core::models::camera {

enum class CameraSourceType { Rtsp, Realsense };

struct RealsenseCfg {
    std::uint32_t color_width = 1280;
    std::uint32_t color_height = 720;
    std::uint32_t fps = 15;
    std::uint32_t depth_fps = 5;
    bool depth_enabled = true;
    friend bool operator==(const RealsenseCfg&, const RealsenseCfg&) = default;
};

struct Cred {
    std::string username{};
    std::string password{};  // secret
    friend bool operator==(const Cred&, const Cred&) = default;
};

struct CameraSnapshotPayload {
    std::string snapshot_uuid{};
    CameraSourceType source_type = CameraSourceType::Rtsp;
    std::optional<std::string> rtsp_url{};
    std::optional<std::string> serial_number{};
    std::optional<RealsenseCfg> realsense{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};  // secret
    friend bool operator==(const CameraSnapshotPayload&, const CameraSnapshotPayload&) = default;
};

struct CameraRecordingPayload {
    std::string recording_uuid{};
    CameraSourceType source_type = CameraSourceType::Rtsp;
    std::optional<std::string> rtsp_url{};
    std::optional<std::string> serial_number{};
    std::optional<RealsenseCfg> realsense{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};  // secret
    std::uint32_t duration_seconds = 600;
    friend bool operator==(const CameraRecordingPayload&, const CameraRecordingPayload&) = default;
};

struct CameraDiscoverPayload {
    std::optional<std::string> subnet{};
    std::optional<std::uint64_t> timeout_secs{};
    std::optional<std::vector<std::uint16_t>> ports{};
    std::optional<std::vector<Cred>> credentials{};
    friend bool operator==(const CameraDiscoverPayload&, const CameraDiscoverPayload&) = default;
};

struct DiscoveredCamera {
    std::string ip{};
    std::optional<std::string> name{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> model{};
    std::optional<std::string> firmware{};
    std::optional<std::string> serial{};
    std::optional<std::string> mac{};
    std::optional<std::string> rtsp_url{};
    std::optional<std::string> onvif_xaddr{};
    std::optional<std::string> source_type{};  // free text
    std::optional<std::string> connection{};
    std::string discovery_method{};  // "onvif", "scan" or "onvif+scan"
    std::vector<std::uint16_t> open_ports{};
    friend bool operator==(const DiscoveredCamera&, const DiscoveredCamera&) = default;
};

// Readers, found by argument-dependent lookup from platform::json (object or array form).
platform::json::Status json_read(platform::json::Reader& r, CameraSourceType& out);
platform::json::Status json_read(platform::json::Reader& r, RealsenseCfg& out);
platform::json::Status json_read(platform::json::Reader& r, Cred& out);
platform::json::Status json_read(platform::json::Reader& r, CameraSnapshotPayload& out);
platform::json::Status json_read(platform::json::Reader& r, CameraRecordingPayload& out);
platform::json::Status json_read(platform::json::Reader& r, CameraDiscoverPayload& out);

// Whole payload texts (one JSON value, only white space around it).
platform::json::Result<CameraSnapshotPayload> read_snapshot_payload(std::string_view text);
platform::json::Result<CameraRecordingPayload> read_recording_payload(std::string_view text);
platform::json::Result<CameraDiscoverPayload> read_discover_payload(std::string_view text);
// Depth-camera settings from a text or a response body.
platform::json::Result<RealsenseCfg> read_realsense_cfg(std::string_view text);
platform::json::Result<RealsenseCfg> read_realsense_cfg(const platform::Bytes& body);

// "rtsp" or "realsense".
const char* to_string(CameraSourceType t);

// Object with absent optionals left out; ip, discovery_method and open_ports always.
nlohmann::ordered_json to_value(const DiscoveredCamera& v);
// Object with all five keys.
nlohmann::ordered_json to_value(const RealsenseCfg& v);
// Compact text of the above; equal records give equal texts.
std::string to_json(const RealsenseCfg& v);

}  // namespace qelvor_core::models::camera
