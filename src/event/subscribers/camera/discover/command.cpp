// The "camera_discover" command: probe, scan, device information, report. Never fails.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "config/env.hpp"
#include "core/models/camera.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "platform/runtime/select.hpp"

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

using Table = std::map<std::string, DiscoveredCamera>;

// The ONVIF phase, shared by its workers: each takes the next address, asks it and puts the
// answer in its slot. The phase takes the answers at its deadline, whatever is still running.
struct Enrichment {
    std::vector<std::string> xaddrs;
    std::atomic<std::size_t> next{0};
    std::chrono::steady_clock::time_point deadline;
    platform::runtime::Flag all_done;

    std::mutex mutex;
    std::vector<std::optional<DeviceInformation>> answers;  // guarded
    std::size_t running = 0;                                // guarded
    bool closed = false;                                    // guarded: late answers dropped

    asio::awaitable<void> work() {
        // Counted down however the worker ends, cancellation included.
        struct Done {
            Enrichment& e;
            ~Done() {
                std::lock_guard lock(e.mutex);
                if (--e.running == 0)
                    e.all_done.set();
            }
        } done{*this};
        for (;;) {
            // A request that could not end before the phase does is not started.
            const auto asked = std::chrono::steady_clock::now();
            if (asked + kDeviceInformationTimeout > deadline)
                co_return;
            const std::size_t i = next.fetch_add(1);
            if (i >= xaddrs.size())
                co_return;
            auto info = co_await get_device_information(xaddrs[i]);
            if (!info || std::chrono::steady_clock::now() - asked > kDeviceInformationTimeout)
                continue;
            std::lock_guard lock(mutex);
            if (!closed)
                answers[i] = std::move(info);
        }
    }
};

// Device information for every record with an address, at most `max_concurrent` requests at
// once, until the deadline; a record not answered by then keeps what it had.
asio::awaitable<void> enrich(Table& table, std::size_t max_concurrent,
                             std::chrono::steady_clock::time_point deadline) {
    auto state = std::make_shared<Enrichment>();
    std::vector<DiscoveredCamera*> asked;
    for (auto& [ip, cam] : table) {
        if (cam.onvif_xaddr) {
            asked.push_back(&cam);
            state->xaddrs.push_back(*cam.onvif_xaddr);
        }
    }
    if (asked.empty())
        co_return;
    state->answers.resize(asked.size());
    state->deadline = deadline;
    // The scan's limit; the requests hold no thread, only their descriptors.
    const std::size_t workers = std::min({std::max<std::size_t>(max_concurrent, 1), kMaxConcurrent,
                                          asked.size(), descriptor_budget(kDescriptorsPerRequest)});
    state->running = workers;

    const asio::any_io_executor here = co_await asio::this_coro::executor;
    const auto make = [state](std::size_t) {
        return [state]() -> asio::awaitable<void> { co_await state->work(); };
    };
    // Left at the deadline without waiting: a request still running ends on its own.
    const Workers pool(here, workers, make);
    platform::runtime::Select select(here);
    platform::runtime::Deadline phase_end(deadline);
    co_await select.wait(state->all_done, phase_end);

    std::vector<std::optional<DeviceInformation>> answers;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        answers = std::move(state->answers);
    }
    const std::size_t unasked =
        state->xaddrs.size() - std::min(state->next.load(), state->xaddrs.size());
    if (unasked != 0)
        LOG_WARN(kTarget, "ONVIF device information: {} of {} camera(s) not asked in time", unasked,
                 asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!answers[i])
            continue;
        DiscoveredCamera& cam = *asked[i];
        fill(cam.manufacturer, answers[i]->manufacturer);
        fill(cam.model, answers[i]->model);
        fill(cam.firmware, answers[i]->firmware_version);
        fill(cam.serial, answers[i]->serial_number);
    }
}

// The result value from the table, in table order, its "cameras" within kMaxReportBytes.
nlohmann::ordered_json result_value(Table& table) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["discovered_count"] = 0;
    nlohmann::ordered_json& cameras = result["cameras"] = nlohmann::ordered_json::array();
    std::size_t bytes = 2;  // []
    std::size_t omitted = 0;
    // One copy of the list at a time: a run may hold a thousand cameras.
    while (!table.empty()) {
        auto value = qelvor_core::models::camera::to_value(table.extract(table.begin()).mapped());
        const std::size_t size = platform::json::dump(value).size() + (cameras.empty() ? 0 : 1);
        if (omitted != 0 || bytes + size > kMaxReportBytes) {
            ++omitted;
            continue;
        }
        bytes += size;
        cameras.push_back(std::move(value));
    }
    result["discovered_count"] = cameras.size();
    if (omitted != 0)
        result["omitted_count"] = omitted;
    return result;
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

    const auto phase_end = std::chrono::steady_clock::now() +
                           std::chrono::seconds(std::min(settings.listen_secs, kMaxListenSecs)) +
                           kDeviceInformationPhaseGrace;
    co_await enrich(table, settings.max_concurrent, phase_end);

    nlohmann::ordered_json result = result_value(table);
    if (const auto it = result.find("omitted_count"); it != result.end())
        LOG_WARN(kTarget, "camera discovery: {} camera(s) left out of a report over {} bytes",
                 it->get<std::size_t>(), kMaxReportBytes);
    const nlohmann::ordered_json& cameras = result["cameras"];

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
