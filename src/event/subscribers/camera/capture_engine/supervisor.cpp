// The capture supervisor: polls the camera settings and keeps one worker task per camera,
// restarting a worker whose settings changed or whose task ended, stopping one whose camera is
// no longer listed.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "config/config.hpp"
#include "config/env.hpp"
#include "event/subscribers/camera/capture_engine.hpp"
#include "platform/http/async.hpp"
#include "platform/log.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/task.hpp"

namespace event::subscribers::camera::capture_engine {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using platform::Result;

namespace {

struct Worker {
    std::string fingerprint;
    platform::runtime::TaskHandle task;
};

// The supervisor never ends in the agent; when a test stops it, its workers go with it.
struct WorkerTable {
    std::map<std::string, Worker> workers;
    ~WorkerTable() {
        for (auto& [uuid, w] : workers)
            w.task.abort();
    }
};

std::string trimmed_base(std::string_view base) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

std::string seconds_text(platform::runtime::Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// The first exception of nested parallel waits that all ended with one.
std::exception_ptr innermost(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const asio::multiple_exceptions& m) {
            e = m.first_exception();
        } catch (...) {
            return e;
        }
    }
}

}  // namespace

Timing default_timing() {
    Timing t;
    using std::chrono::milliseconds;
    if (auto ms = config::env::positive("QELVOR_TEST_CAPTURE_POLL_MS", 3'600'000))
        t.poll = milliseconds(*ms);
    if (auto ms = config::env::positive("QELVOR_TEST_MIN_SNAPSHOT_MS", 3'600'000))
        t.min_snapshot_period = milliseconds(*ms);
    if (auto s = config::env::positive("QELVOR_TEST_MIN_CHUNK_SECS", 3600))
        t.min_chunk_seconds = *s;
    if (auto ms = config::env::positive("QELVOR_TEST_CAPTURE_WAIT_MS", 3'600'000))
        t.outside_window_wait = t.open_retry_wait = t.reopen_pause = milliseconds(*ms);
    return t;
}

EngineSeam default_engine_seam() {
    EngineSeam seam;
    seam.timing = default_timing();
    return seam;
}

asio::awaitable<Result<std::vector<CameraConfig>>> fetch_configs(std::string backend_base_url) {
    // The settings of every camera of the device.
    constexpr std::size_t kMaxConfigBody = 8 * 1024 * 1024;
    std::string url = trimmed_base(backend_base_url) + std::string(kConfigPath);
    std::string token = config::access_token();
    auto body = co_await platform::http::get_text(std::move(url), std::move(token), kConfigTimeout,
                                                  kMaxConfigBody);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto configs = read_configs(*body);
    if (!configs)
        co_return std::unexpected(
            configs.error().to_error().context("error decoding response body"));
    co_return std::move(*configs);
}

asio::awaitable<void> camera_worker(CameraConfig camera, std::shared_ptr<const EngineSeam> seam) {
    if (!camera.capture_enabled || !camera.capture_config || !camera.capture_config->enabled)
        co_return;
    const Schedule schedule = *camera.capture_config;
    if (camera.source_type && *camera.source_type == "realsense") {
        LOG_WARN(kLogTarget,
                 "camera {} is realsense but this agent build has no realsense support; capture "
                 "idle",
                 camera.uuid);
        co_return;
    }
    if (!camera.video_stream_url || camera.video_stream_url->empty()) {
        LOG_WARN(kLogTarget, "camera {} has no stream URL; capture idle", camera.uuid);
        co_return;
    }
    const std::string url = *camera.video_stream_url;
    const std::string device_id = config::device_id();
    // Both loops in this one task, each running while the other waits; cancelling the task
    // cancels both.
    // (The recording's open stream gets a thread of its own inside the loop; snapshot decodes
    // stay on the pool, whose malloc arenas they share instead of keeping one each.)
    auto snapshots = snapshot_loop(url, camera, device_id, schedule, *seam);
    auto recording = recording_loop(url, camera, device_id, schedule, *seam);
    auto both = std::move(snapshots) && std::move(recording);
    try {
        co_await std::move(both);
    } catch (const asio::multiple_exceptions& e) {
        // A cancelled worker stops both loops (and the races inside them) at once: pass on the
        // cancellation itself.
        std::rethrow_exception(innermost(e.first_exception()));
    }
}

asio::awaitable<void> supervisor(std::string backend_base_url,
                                 std::shared_ptr<const EngineSeam> seam) {
    LOG_INFO(kLogTarget, "capture supervisor started (poll {} every {})", kConfigPath,
             seconds_text(seam->timing.poll));
    const platform::runtime::Clock& clock =
        seam->clock ? *seam->clock : platform::runtime::steady_clock();
    auto interval = platform::runtime::Interval::create(
        seam->timing.poll, platform::runtime::MissedTick::burst, clock);
    if (!interval) {
        LOG_ERROR(kLogTarget, "capture supervisor not started: {:#}", interval.error());
        co_return;
    }
    WorkerTable table;
    for (;;) {
        co_await interval->tick();
        auto configs = co_await fetch_configs(backend_base_url);
        if (!configs) {
            LOG_WARN(kLogTarget, "cameras-config fetch failed: {:#}", configs.error());
            continue;
        }
        std::set<std::string> seen;
        for (const CameraConfig& camera : *configs) {
            seen.insert(camera.uuid);
            std::string print = fingerprint(camera);
            auto it = table.workers.find(camera.uuid);
            if (it != table.workers.end() && it->second.fingerprint == print &&
                !it->second.task.finished())
                continue;
            if (it != table.workers.end()) {
                it->second.task.abort();
                table.workers.erase(it);
            }
            auto task = platform::runtime::spawn(camera_worker(camera, seam));
            table.workers.emplace(camera.uuid, Worker{std::move(print), std::move(task)});
        }
        for (auto it = table.workers.begin(); it != table.workers.end();) {
            if (seen.contains(it->first)) {
                ++it;
                continue;
            }
            it->second.task.abort();
            LOG_INFO(kLogTarget, "capture worker stopped for camera {}", it->first);
            it = table.workers.erase(it);
        }
    }
}

void start_capture_supervisor(std::string backend_base_url, EngineSeam seam) {
    auto shared = std::make_shared<const EngineSeam>(std::move(seam));
    platform::runtime::spawn(supervisor(std::move(backend_base_url), std::move(shared)));
}

void start_capture_supervisor(std::string backend_base_url) {
    start_capture_supervisor(std::move(backend_base_url), default_engine_seam());
}

}  // namespace event::subscribers::camera::capture_engine
