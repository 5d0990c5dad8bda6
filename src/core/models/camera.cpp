#include "core/models/camera.hpp"

#include "core/models/json_out.hpp"

namespace qelvor_core::models::camera {

using json = nlohmann::ordered_json;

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
    {
        json_out::Object o(out);
        o.u64("color_width", v.color_width);
        o.u64("color_height", v.color_height);
        o.u64("fps", v.fps);
        o.u64("depth_fps", v.depth_fps);
        o.boolean("depth_enabled", v.depth_enabled);
    }
    return out;
}

}  // namespace qelvor_core::models::camera
