#pragma once
// What both capture loops share: the engine's seam, and a capture's work file with its
// handover to the spool.
#include <optional>
#include <string>
#include <string_view>

#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/camera/work_dir.hpp"

namespace event::subscribers::camera::capture_engine {

// The camera's stream opened for chunks through the MP4 segment recorder.
boost::asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>> open_chunk_stream(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass);

inline const platform::runtime::Clock& engine_clock(const EngineSeam& seam) {
    return seam.clock ? *seam.clock : platform::runtime::steady_clock();
}

inline bool inside_windows(const EngineSeam& seam, const std::vector<Window>& windows) {
    return seam.wall_now ? in_window_at(windows, seam.wall_now()) : in_window(windows);
}

// What one loop captures: its spool kind, work directory and file extension, and the name of its
// log lines.
struct CaptureKind {
    std::string_view spool_kind;
    std::string_view work_dir;
    std::string_view extension;
    std::string_view log_name;
};
inline constexpr CaptureKind kScheduledSnapshot{.spool_kind = "snapshot",
                                                .work_dir = kScheduledSnapshotWorkDir,
                                                .extension = ".jpg",
                                                .log_name = "scheduled snapshot"};
inline constexpr CaptureKind kRecordingChunk{.spool_kind = "recording",
                                             .work_dir = kChunkWorkDir,
                                             .extension = ".mp4",
                                             .log_name = "recording"};

// A capture's file: "{uuid}{extension}" under a fresh uuid, in a work directory of its own that
// goes with it.
struct WorkFile {
    std::string uuid;
    WorkDir dir;
    std::filesystem::path path;
};
// None when no directory can be made ("tempdir failed: {reason}" logged).
std::optional<WorkFile> work_file(const CaptureKind& kind);

// Moves the finished file into the spool; a refusal is logged as
// "{log_name} spool failed for {camera}: {chain}".
boost::asio::awaitable<void> spool_capture(const CaptureKind& kind, const WorkFile& file,
                                           const CameraConfig& camera, const std::string& device_id,
                                           std::optional<std::uint64_t> duration_seconds);

}  // namespace event::subscribers::camera::capture_engine
