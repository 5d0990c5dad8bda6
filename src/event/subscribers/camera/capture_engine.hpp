#pragma once
// The scheduled capture engine: per-camera capture settings fetched from the backend, one
// worker task per camera running scheduled snapshots and continuous recording in chunks inside
// weekly windows, every capture handed to the upload spool. Log target
// "event::subscribers::camera::capture_engine".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/camera.hpp"
#include "event/subscribers/camera/capture.hpp"
#include "platform/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/clock.hpp"

namespace event::subscribers::camera::capture_engine {

inline constexpr std::string_view kLogTarget = "event::subscribers::camera::capture_engine";
inline constexpr std::string_view kConfigPath = "/fleet-devices/event/cameras-config";
inline constexpr std::chrono::seconds kConfigTimeout{15};

// --- settings --------------------------------------------------------------------------------

// One weekly window in local time; empty parts mean no limit.
struct Window {
    std::vector<std::uint8_t> days;  // Monday 0 .. Sunday 6; empty: every day
    std::string start;               // "HH:MM", inclusive
    std::string end;                 // "HH:MM", inclusive
    friend bool operator==(const Window&, const Window&) = default;
};

struct SnapshotCfg {
    bool enabled = false;
    std::uint64_t interval_seconds = 0;
    bool respect_windows = false;
    friend bool operator==(const SnapshotCfg&, const SnapshotCfg&) = default;
};

struct RecordingCfg {
    bool enabled = false;
    std::string mode;  // only "continuous" records
    std::uint64_t chunk_seconds = 0;
    bool respect_windows = false;
    friend bool operator==(const RecordingCfg&, const RecordingCfg&) = default;
};

struct Schedule {
    bool enabled = false;
    std::vector<Window> windows;  // empty: always inside
    SnapshotCfg snapshot;
    RecordingCfg recording;
    std::optional<qelvor_core::models::camera::RealsenseCfg> realsense;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct CameraConfig {
    std::string uuid;
    std::optional<std::string> video_stream_url;
    std::optional<std::string> source_type;  // free text; "realsense" is the depth camera
    std::optional<std::string> serial_number;
    std::optional<std::string> username;
    std::optional<std::string> password;  // secret
    bool capture_enabled = false;
    std::optional<Schedule> capture_config;
    friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

platform::json::Status json_read(platform::json::Reader& r, Window& out);
platform::json::Status json_read(platform::json::Reader& r, SnapshotCfg& out);
platform::json::Status json_read(platform::json::Reader& r, RecordingCfg& out);
platform::json::Status json_read(platform::json::Reader& r, Schedule& out);
platform::json::Status json_read(platform::json::Reader& r, CameraConfig& out);

// The settings document: one JSON array of camera records. Any error rejects the whole of it.
platform::json::Result<std::vector<CameraConfig>> read_configs(std::string_view body);

// Compact JSON of the record, every field written, in declaration order: equal settings give
// equal texts whatever the document's key order, white space or extra keys. Compared only.
std::string fingerprint(const CameraConfig& camera);

// --- capture windows -------------------------------------------------------------------------

// True when the list is empty or the present local time lies in one of the windows. A window
// whose start lies after its end spans midnight: it covers its days from the start to
// midnight and the following mornings up to its end.
bool in_window(const std::vector<Window>& windows);
// The same at a given instant (local time through tzset and localtime_r).
bool in_window_at(const std::vector<Window>& windows, std::time_t now);

// --- timing and seams ------------------------------------------------------------------------

struct Timing {
    platform::runtime::Clock::duration poll = std::chrono::seconds(60);
    platform::runtime::Clock::duration min_snapshot_period = std::chrono::seconds(5);
    std::uint64_t min_chunk_seconds = 10;
    platform::runtime::Clock::duration outside_window_wait = std::chrono::seconds(20);
    platform::runtime::Clock::duration open_retry_wait = std::chrono::seconds(10);
    platform::runtime::Clock::duration reopen_pause = std::chrono::seconds(2);
};
// The defaults; end-to-end tests shorten them through QELVOR_TEST_CAPTURE_POLL_MS,
// QELVOR_TEST_MIN_SNAPSHOT_MS, QELVOR_TEST_MIN_CHUNK_SECS and QELVOR_TEST_CAPTURE_WAIT_MS (the
// three waits of the recording loop, all set to that value).
Timing default_timing();

// An open camera stream that the recording loop cuts into chunks.
class ChunkStream {
  public:
    virtual ~ChunkStream() = default;
    // One chunk from keyframe to keyframe into an MP4 file at `path`; true when a sample was
    // written. The keyframe that ends a chunk begins the next one on the same stream.
    virtual boost::asio::awaitable<platform::Result<bool>> record(std::filesystem::path path,
                                                                  std::uint64_t seconds) = 0;
    // Moves the stream's I/O (and its teardown) to `executor`'s context; between chunks only.
    virtual void move_to(const boost::asio::any_io_executor& executor) { (void)executor; }
};

// What the loops reach outside: the cameras, the clocks, the pause. Tests script them.
struct EngineSeam {
    Timing timing;
    const platform::runtime::Clock* clock = nullptr;  // the steady clock when null
    std::function<std::time_t()> wall_now;            // std::time when empty
    capture::CaptureSeam snapshots;                   // the capture's default seam when empty
    std::function<boost::asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>>(
        std::string url, std::optional<std::string> user, std::optional<std::string> pass)>
        open_recording;  // the camera's RTSP session and the MP4 segment recorder when empty
};
// The production seam with default_timing().
EngineSeam default_engine_seam();

// --- supervisor and workers ------------------------------------------------------------------

// Spawns the supervisor and lets go of it. Call from inside the runtime; returns at once.
void start_capture_supervisor(std::string backend_base_url);
void start_capture_supervisor(std::string backend_base_url, EngineSeam seam);

// Polls the settings every period and keeps one worker per listed camera; never returns.
boost::asio::awaitable<void> supervisor(std::string backend_base_url,
                                        std::shared_ptr<const EngineSeam> seam);

// GET {base}/fleet-devices/event/cameras-config with the current access token (15 s in all).
boost::asio::awaitable<platform::Result<std::vector<CameraConfig>>> fetch_configs(
    std::string backend_base_url);

// The body of one camera's worker: returns at once for a camera that is not captured.
boost::asio::awaitable<void> camera_worker(CameraConfig camera,
                                           std::shared_ptr<const EngineSeam> seam);

// The two loops of a worker; each returns at once when its part of the schedule is off.
boost::asio::awaitable<void> snapshot_loop(const std::string& url, const CameraConfig& camera,
                                           const std::string& device_id, const Schedule& schedule,
                                           const EngineSeam& seam);
boost::asio::awaitable<void> recording_loop(const std::string& url, const CameraConfig& camera,
                                            const std::string& device_id, const Schedule& schedule,
                                            const EngineSeam& seam);

// One scheduled snapshot: captured and spooled, or reported as failed at once.
boost::asio::awaitable<void> take_snapshot(const std::string& url, const CameraConfig& camera,
                                           const std::string& device_id, const EngineSeam& seam);

}  // namespace event::subscribers::camera::capture_engine
