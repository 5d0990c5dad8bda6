// Continuous recording: the camera's stream kept open and cut into chunks, each spooled; the
// stream reopened after every failure, and closed outside the windows.
#include <algorithm>
#include <utility>

#include "event/publishers/camera/spool.hpp"
#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/camera/capture_engine/loops.hpp"
#include "event/subscribers/camera/work_dir.hpp"
#include "platform/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/uuid.hpp"

namespace event::subscribers::camera::capture_engine {

namespace asio = boost::asio;
namespace spool = event::publishers::camera::spool;

asio::awaitable<void> recording_loop(const std::string& url, const CameraConfig& camera,
                                     const std::string& device_id, const Schedule& schedule,
                                     const EngineSeam& seam) {
    const RecordingCfg& cfg = schedule.recording;
    if (!cfg.enabled || cfg.mode != "continuous")
        co_return;
    const std::uint64_t chunk = std::max(cfg.chunk_seconds, seam.timing.min_chunk_seconds);
    LOG_INFO(kLogTarget, "camera {} continuous recording in {}s chunks", camera.uuid, chunk);
    const platform::runtime::Clock& clock = engine_clock(seam);
    const auto inside = [&] {
        return !cfg.respect_windows || inside_windows(seam, schedule.windows);
    };

    for (;;) {
        if (!inside()) {
            co_await platform::runtime::sleep(clock, seam.timing.outside_window_wait);
            continue;
        }
        platform::Result<std::unique_ptr<ChunkStream>> opened;
        if (seam.open_recording)
            opened = co_await seam.open_recording(url, camera.username, camera.password);
        else
            opened = co_await open_chunk_stream(url, camera.username, camera.password);
        if (!opened) {
            LOG_WARN(kLogTarget, "recording open failed for {}: {:#}", camera.uuid, opened.error());
            co_await platform::runtime::sleep(clock, seam.timing.open_retry_wait);
            continue;
        }
        std::unique_ptr<ChunkStream> stream = std::move(*opened);
        while (inside()) {
            const std::string uuid = platform::uuid_v4();
            auto dir = WorkDir::create("qelvor-recording-chunk");
            if (!dir) {
                LOG_WARN(kLogTarget, "tempdir failed: {}", dir.error());
                break;
            }
            const std::filesystem::path file = dir->path() / (uuid + ".mp4");
            auto recorded = co_await stream->record(file, chunk);
            if (!recorded) {
                LOG_WARN(kLogTarget, "recording segment failed for {}: {:#}", camera.uuid,
                         recorded.error());
                break;
            }
            if (!*recorded)
                break;
            spool::SpoolMeta meta{.kind = "recording",
                                  .uuid = uuid,
                                  .camera_uuid = camera.uuid,
                                  .device_id = device_id,
                                  .duration_seconds = chunk,
                                  .depth_ext = std::nullopt};
            if (auto queued = co_await spool::enqueue(file, std::move(meta)); !queued)
                LOG_WARN(kLogTarget, "recording spool failed for {}: {:#}", camera.uuid,
                         queued.error());
        }
        co_await platform::runtime::sleep(clock, seam.timing.reopen_pause);
        stream.reset();
    }
}

}  // namespace event::subscribers::camera::capture_engine
