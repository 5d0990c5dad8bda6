// Scheduled snapshots: one JPEG per period (inside the windows when asked), spooled; a failed
// capture is reported to the backend at once.
#include <algorithm>
#include <utility>

#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/camera/capture_engine/loops.hpp"
#include "platform/log.hpp"
#include "platform/runtime/interval.hpp"

namespace event::subscribers::camera::capture_engine {

namespace asio = boost::asio;

namespace {

// Periods beyond this are taken as this (the timer's instants must stay representable).
constexpr std::uint64_t kLongestPeriodSecs = 100ull * 365 * 24 * 3600;

}  // namespace

asio::awaitable<void> take_snapshot(const std::string& url, const CameraConfig& camera,
                                    const std::string& device_id, const EngineSeam& seam) {
    auto file = work_file(kScheduledSnapshot);
    if (!file)
        co_return;
    const capture::CaptureSeam& capture_seam =
        seam.snapshots.open ? seam.snapshots : capture::default_seam();
    auto captured = co_await capture::capture_snapshot(capture_seam, url, camera.username,
                                                       camera.password, file->path);
    if (captured) {
        co_await spool_capture(kScheduledSnapshot, *file, camera, device_id, std::nullopt);
        co_return;
    }
    LOG_WARN(kLogTarget, "scheduled snapshot failed for {}: {:#}", camera.uuid, captured.error());
    std::optional<std::string> error_text = captured.error().alternate();
    std::optional<std::string> camera_uuid = camera.uuid;
    const std::string status = "failed";
    auto reported = co_await publishers::camera::uploader::upload_snapshot(
        std::nullopt, std::nullopt, file->uuid, device_id, status, error_text, camera_uuid);
    if (!reported)
        LOG_WARN(kLogTarget, "scheduled snapshot status report failed for {}: {:#}", camera.uuid,
                 reported.error());
}

asio::awaitable<void> snapshot_loop(const std::string& url, const CameraConfig& camera,
                                    const std::string& device_id, const Schedule& schedule,
                                    const EngineSeam& seam) {
    const SnapshotCfg& cfg = schedule.snapshot;
    if (!cfg.enabled)
        co_return;
    const auto asked = std::chrono::seconds(std::min(cfg.interval_seconds, kLongestPeriodSecs));
    const platform::runtime::Clock::duration period =
        std::max<platform::runtime::Clock::duration>(asked, seam.timing.min_snapshot_period);
    LOG_INFO(kLogTarget, "camera {} scheduled snapshots every {}s", camera.uuid,
             std::chrono::duration_cast<std::chrono::seconds>(period).count());
    auto interval = platform::runtime::Interval::create(
        period, platform::runtime::MissedTick::burst, engine_clock(seam));
    if (!interval)
        co_return;
    for (;;) {
        co_await interval->tick();
        if (cfg.respect_windows && !inside_windows(seam, schedule.windows))
            continue;
        co_await take_snapshot(url, camera, device_id, seam);
    }
}

}  // namespace event::subscribers::camera::capture_engine
