#include "core/models/camera.hpp"

#include "platform/json/write.hpp"

namespace qelvor_core::models::camera {

using json = nlohmann::ordered_json;

using platform::json::defaulted;
using platform::json::optional;
using platform::json::Reader;
using platform::json::Result;
using platform::json::Status;

Status json_read(Reader& r, CameraSourceType& out) {
    std::size_t index = 0;
    if (auto s = r.unit_variant({"rtsp", "realsense"}, index); !s)
        return s;
    out = index == 1 ? CameraSourceType::Realsense : CameraSourceType::Rtsp;
    return {};
}

Status json_read(Reader& r, RealsenseCfg& out) {
    return r.record("RealsenseCfg", {{"color_width", out.color_width, defaulted},
                                     {"color_height", out.color_height, defaulted},
                                     {"fps", out.fps, defaulted},
                                     {"depth_fps", out.depth_fps, defaulted},
                                     {"depth_enabled", out.depth_enabled, defaulted}});
}

Status json_read(Reader& r, Cred& out) {
    return r.record("Cred", {{"username", out.username}, {"password", out.password, defaulted}});
}

Status json_read(Reader& r, CameraSnapshotPayload& out) {
    return r.record("CameraSnapshotPayload", {{"snapshot_uuid", out.snapshot_uuid},
                                              {"source_type", out.source_type, defaulted},
                                              {"rtsp_url", out.rtsp_url, optional},
                                              {"serial_number", out.serial_number, optional},
                                              {"realsense", out.realsense, optional},
                                              {"username", out.username, optional},
                                              {"password", out.password, optional}});
}

Status json_read(Reader& r, CameraRecordingPayload& out) {
    return r.record("CameraRecordingPayload",
                    {{"recording_uuid", out.recording_uuid},
                     {"source_type", out.source_type, defaulted},
                     {"rtsp_url", out.rtsp_url, optional},
                     {"serial_number", out.serial_number, optional},
                     {"realsense", out.realsense, optional},
                     {"username", out.username, optional},
                     {"password", out.password, optional},
                     {"duration_seconds", out.duration_seconds, defaulted}});
}

Status json_read(Reader& r, CameraDiscoverPayload& out) {
    return r.record("CameraDiscoverPayload", {{"subnet", out.subnet, optional},
                                              {"timeout_secs", out.timeout_secs, optional},
                                              {"ports", out.ports, optional},
                                              {"credentials", out.credentials, optional}});
}

Result<CameraSnapshotPayload> read_snapshot_payload(std::string_view text) {
    return platform::json::read_record<CameraSnapshotPayload>(text);
}

Result<CameraRecordingPayload> read_recording_payload(std::string_view text) {
    return platform::json::read_record<CameraRecordingPayload>(text);
}

Result<CameraDiscoverPayload> read_discover_payload(std::string_view text) {
    return platform::json::read_record<CameraDiscoverPayload>(text);
}

Result<RealsenseCfg> read_realsense_cfg(std::string_view text) {
    return platform::json::read_record<RealsenseCfg>(text);
}

Result<RealsenseCfg> read_realsense_cfg(const platform::Bytes& body) {
    return platform::json::read_record<RealsenseCfg>(body.as_text());
}

const char* to_string(CameraSourceType t) {
    return t == CameraSourceType::Realsense ? "realsense" : "rtsp";
}

json to_value(const DiscoveredCamera& v) {
    json o = json::object();
    o["ip"] = v.ip;
    const auto opt = [&o](const char* key, const std::optional<std::string>& s) {
        if (s)
            o[key] = *s;
    };
    opt("name", v.name);
    opt("manufacturer", v.manufacturer);
    opt("model", v.model);
    opt("firmware", v.firmware);
    opt("serial", v.serial);
    opt("mac", v.mac);
    opt("rtsp_url", v.rtsp_url);
    opt("onvif_xaddr", v.onvif_xaddr);
    opt("source_type", v.source_type);
    opt("connection", v.connection);
    o["discovery_method"] = v.discovery_method;
    json ports = json::array();
    for (auto p : v.open_ports)
        ports.push_back(p);
    o["open_ports"] = std::move(ports);
    return o;
}

json to_value(const RealsenseCfg& v) {
    json o = json::object();
    o["color_width"] = v.color_width;
    o["color_height"] = v.color_height;
    o["fps"] = v.fps;
    o["depth_fps"] = v.depth_fps;
    o["depth_enabled"] = v.depth_enabled;
    return o;
}

std::string to_json(const RealsenseCfg& v) {
    std::string out;
    platform::json::Writer w(out);
    w.begin_object()
        .field("color_width", v.color_width)
        .field("color_height", v.color_height)
        .field("fps", v.fps)
        .field("depth_fps", v.depth_fps)
        .field("depth_enabled", v.depth_enabled)
        .end_object();
    return out;
}

}  // namespace qelvor_core::models::camera
