// A capture's work file and its handover to the upload spool, for both capture loops.
#include <utility>

#include "event/publishers/camera/spool.hpp"
#include "event/subscribers/camera/capture_engine/loops.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace event::subscribers::camera::capture_engine {

namespace asio = boost::asio;
namespace spool = event::publishers::camera::spool;

std::optional<WorkFile> work_file(const CaptureKind& kind) {
    std::string uuid = platform::uuid_v4();
    auto dir = WorkDir::create(kind.work_dir);
    if (!dir) {
        LOG_WARN(kLogTarget, "tempdir failed: {:#}", dir.error());
        return std::nullopt;
    }
    std::filesystem::path path = dir->path() / (uuid + std::string(kind.extension));
    return WorkFile{.uuid = std::move(uuid), .dir = std::move(*dir), .path = std::move(path)};
}

asio::awaitable<void> spool_capture(const CaptureKind& kind, const WorkFile& file,
                                    const CameraConfig& camera, const std::string& device_id,
                                    std::optional<std::uint64_t> duration_seconds) {
    spool::SpoolMeta meta{.kind = std::string(kind.spool_kind),
                          .uuid = file.uuid,
                          .camera_uuid = camera.uuid,
                          .device_id = device_id,
                          .duration_seconds = duration_seconds,
                          .depth_ext = std::nullopt};
    auto enqueuing = spool::enqueue(file.path, std::move(meta));
    if (auto queued = co_await std::move(enqueuing); !queued)
        LOG_WARN(kLogTarget, "{} spool failed for {}: {:#}", kind.log_name, camera.uuid,
                 queued.error());
}

}  // namespace event::subscribers::camera::capture_engine
