// The "camera_discover" command: probe, scan, device information, report. Never fails.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "config/env.hpp"
#include "core/models/camera.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/log.hpp"

namespace event::subscribers::camera::discover {

namespace asio = boost::asio;
using qelvor_core::models::camera::CameraDiscoverPayload;

namespace {

struct Settings {
    std::uint64_t listen_secs = kDefaultListenSecs;
    std::vector<std::uint16_t> ports;
    std::size_t max_concurrent = kDefaultConcurrent;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
};

// Far beyond any useful connect time-out, and safe to add to a clock reading.
constexpr std::uint64_t kMaxConnectTimeoutMs = 24ull * 3600 * 1000;

Settings settings_for(const CameraDiscoverPayload& payload) {
    Settings s;
    if (payload.timeout_secs)
        s.listen_secs = *payload.timeout_secs;
    else if (auto v = env_usize("QELVOR_CAMERA_DISCOVERY_TIMEOUT_SECS"))
        s.listen_secs = *v;
    s.ports = payload.ports ? *payload.ports : kDefaultPorts;
    if (auto v = env_usize("QELVOR_CAMERA_DISCOVERY_MAX_CONCURRENT"))
        s.max_concurrent = static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMaxConcurrent));
    if (auto v = env_usize("QELVOR_CAMERA_DISCOVERY_CONNECT_TIMEOUT_MS"))
        s.connect_timeout = std::chrono::milliseconds(std::min(*v, kMaxConnectTimeoutMs));
    return s;
}

std::optional<std::string> chosen_base(const CameraDiscoverPayload& payload) {
    std::optional<std::string> text = payload.subnet;
    if (!text)
        text = config::env::var("QELVOR_CAMERA_DISCOVERY_SUBNET");
    if (text) {
        if (auto base = subnet_base(*text))
            return base;
    }
    return detect_subnet_base();
}

void fill(std::optional<std::string>& field, const std::optional<std::string>& value) {
    if (!field && value)
        field = value;
}

}  // namespace

std::size_t cameras_len(const nlohmann::ordered_json& result) {
    if (!result.is_object())
        return 0;
    const auto it = result.find("discovered_count");
    if (it == result.end() || !it->is_number_unsigned())
        return 0;
    return it->get<std::size_t>();
}

asio::awaitable<nlohmann::ordered_json> discover(std::string payload_text) {
    auto read = qelvor_core::models::camera::read_discover_payload(payload_text);
    const CameraDiscoverPayload payload = read ? std::move(*read) : CameraDiscoverPayload{};
    const Settings settings = settings_for(payload);

    std::map<std::string, DiscoveredCamera> table;
    auto found = co_await ws_discover(settings.listen_secs);
    if (!found) {
        LOG_WARN(kTarget, "WS-Discovery failed: {}", found.error().display());
    } else {
        LOG_INFO(kTarget, "WS-Discovery found {} camera(s)", found->size());
        for (auto& cam : *found) {
            std::string ip = cam.ip;
            table.try_emplace(std::move(ip), std::move(cam));
        }
        found->clear();
        found->shrink_to_fit();
    }

    if (auto base = chosen_base(payload); !base) {
        LOG_WARN(kTarget, "camera discovery: could not determine a subnet to scan");
    } else {
        LOG_INFO(kTarget, "scanning subnet {}.0/24 on ports [{}]", *base,
                 fmt::join(settings.ports, ", "));
        const ScanResult scanned = co_await scan_subnet(
            *base, settings.ports, settings.connect_timeout, settings.max_concurrent);
        for (const auto& [addr, ports] : scanned) {
            auto [it, added] = table.try_emplace(addr);
            DiscoveredCamera& cam = it->second;
            if (added) {
                cam.ip = addr;
                cam.discovery_method = "scan";
            }
            if (cam.discovery_method == "onvif")
                cam.discovery_method = "onvif+scan";
            if (!cam.rtsp_url && std::find(ports.begin(), ports.end(), 554) != ports.end())
                cam.rtsp_url = fmt::format("rtsp://{}:554/", addr);
            cam.open_ports = ports;
        }
    }

    for (auto& [ip, cam] : table) {
        if (!cam.onvif_xaddr)
            continue;
        const auto info = co_await get_device_information(*cam.onvif_xaddr);
        if (!info)
            continue;
        fill(cam.manufacturer, info->manufacturer);
        fill(cam.model, info->model);
        fill(cam.firmware, info->firmware_version);
        fill(cam.serial, info->serial_number);
    }

    // One copy of the list at a time: a run may hold a thousand cameras.
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["discovered_count"] = table.size();
    nlohmann::ordered_json& cameras = result["cameras"] = nlohmann::ordered_json::array();
    while (!table.empty())
        cameras.push_back(
            qelvor_core::models::camera::to_value(table.extract(table.begin()).mapped()));

    auto reported =
        co_await event::publishers::camera::uploader::report_cameras(device_id(), cameras);
    if (reported) {
        LOG_INFO(kTarget, "reported {} cameras to backend (http {})", cameras_len(result),
                 *reported);
    } else {
        LOG_WARN(kTarget, "failed to report cameras to backend: {}", reported.error().display());
    }
    co_return result;
}

}  // namespace event::subscribers::camera::discover
