// Continuous recording: the camera's stream kept open and cut into chunks, each spooled; the
// stream reopened after every failure, and closed outside the windows.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/camera/capture_engine/loops.hpp"
#include "platform/log.hpp"
#include "platform/runtime/own_thread.hpp"
#include "platform/runtime/sleep.hpp"

namespace event::subscribers::camera::capture_engine {

namespace asio = boost::asio;

namespace {

bool inside(const Schedule& schedule, const EngineSeam& seam) {
    return !schedule.recording.respect_windows || inside_windows(seam, schedule.windows);
}

asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>> open_stream(
    const std::string& url, const CameraConfig& camera, const EngineSeam& seam) {
    if (seam.open_recording)
        co_return co_await seam.open_recording(url, camera.username, camera.password);
    co_return co_await open_chunk_stream(url, camera.username, camera.password);
}

// One open stream until its close: chunks back to back while inside the windows, then the pause
// before it closes.
asio::awaitable<void> record_stream(ChunkStream& stream, const CameraConfig& camera,
                                    const std::string& device_id, const Schedule& schedule,
                                    const EngineSeam& seam, std::uint64_t chunk) {
    while (inside(schedule, seam)) {
        auto file = work_file(kRecordingChunk);
        if (!file)
            break;
        auto recorded = co_await stream.record(file->path, chunk);
        if (!recorded) {
            LOG_WARN(kLogTarget, "recording segment failed for {}: {:#}", camera.uuid,
                     recorded.error());
            break;
        }
        if (!*recorded)
            break;
        co_await spool_capture(kRecordingChunk, *file, camera, device_id, chunk);
    }
    co_await platform::runtime::sleep(engine_clock(seam), seam.timing.reopen_pause);
}

}  // namespace

asio::awaitable<void> recording_loop(const std::string& url, const CameraConfig& camera,
                                     const std::string& device_id, const Schedule& schedule,
                                     const EngineSeam& seam) {
    const RecordingCfg& cfg = schedule.recording;
    if (!cfg.enabled || cfg.mode != "continuous")
        co_return;
    const std::uint64_t chunk = std::max(cfg.chunk_seconds, seam.timing.min_chunk_seconds);
    LOG_INFO(kLogTarget, "camera {} continuous recording in {}s chunks", camera.uuid, chunk);
    const platform::runtime::Clock& clock = engine_clock(seam);

    for (;;) {
        if (!inside(schedule, seam)) {
            co_await platform::runtime::sleep(clock, seam.timing.outside_window_wait);
            continue;
        }
        // The opening waits on the camera here, on the shared runtime: a camera that never
        // answers holds one socket and no thread (a thread's context costs descriptors of its
        // own). Once it plays, the stream wakes its reader many times a second, which costs far
        // less on a thread of its own; it is dropped there, so its teardown runs there too.
        auto opened = co_await open_stream(url, camera, seam);
        if (!opened) {
            LOG_WARN(kLogTarget, "recording open failed for {}: {:#}", camera.uuid, opened.error());
            co_await platform::runtime::sleep(clock, seam.timing.open_retry_wait);
            continue;
        }
        auto one_stream = [&, stream = std::move(*opened)]() mutable -> asio::awaitable<void> {
            stream->move_to(co_await asio::this_coro::executor);
            co_await record_stream(*stream, camera, device_id, schedule, seam, chunk);
            stream.reset();
        };
        co_await platform::runtime::on_own_thread(std::move(one_stream));
    }
}

}  // namespace event::subscribers::camera::capture_engine
