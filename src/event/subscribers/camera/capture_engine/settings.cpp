// Camera capture settings: the records of the settings document, their reader and the
// fingerprint that tells a changed camera from an unchanged one.
#include <utility>

#include "event/subscribers/camera/capture_engine.hpp"
#include "platform/json/write.hpp"

namespace event::subscribers::camera::capture_engine {

using platform::json::defaulted;
using platform::json::optional;
using platform::json::Reader;
using platform::json::Status;

Status json_read(Reader& r, Window& out) {
    return r.record("Window", {{"days", out.days, defaulted},
                               {"start", out.start, defaulted},
                               {"end", out.end, defaulted}});
}

Status json_read(Reader& r, SnapshotCfg& out) {
    return r.record("SnapshotCfg", {{"enabled", out.enabled, defaulted},
                                    {"interval_seconds", out.interval_seconds, defaulted},
                                    {"respect_windows", out.respect_windows, defaulted}});
}

Status json_read(Reader& r, RecordingCfg& out) {
    return r.record("RecordingCfg", {{"enabled", out.enabled, defaulted},
                                     {"mode", out.mode, defaulted},
                                     {"chunk_seconds", out.chunk_seconds, defaulted},
                                     {"respect_windows", out.respect_windows, defaulted}});
}

Status json_read(Reader& r, Schedule& out) {
    return r.record("Schedule", {{"enabled", out.enabled, defaulted},
                                 {"windows", out.windows, defaulted},
                                 {"snapshot", out.snapshot, defaulted},
                                 {"recording", out.recording, defaulted},
                                 {"realsense", out.realsense, optional}});
}

Status json_read(Reader& r, CameraConfig& out) {
    return r.record("CameraConfig", {{"uuid", out.uuid},
                                     {"video_stream_url", out.video_stream_url, optional},
                                     {"source_type", out.source_type, optional},
                                     {"serial_number", out.serial_number, optional},
                                     {"username", out.username, optional},
                                     {"password", out.password, optional},
                                     {"capture_enabled", out.capture_enabled, defaulted},
                                     {"capture_config", out.capture_config, optional}});
}

platform::json::Result<std::vector<CameraConfig>> read_configs(std::string_view body) {
    return platform::json::read_record<std::vector<CameraConfig>>(body);
}

namespace {

void write_window(platform::json::Writer& w, const Window& v) {
    w.begin_object();
    w.key("days").write(v.days);
    w.key("start").write(v.start);
    w.key("end").write(v.end);
    w.end_object();
}

void write_schedule(platform::json::Writer& w, const Schedule& s) {
    w.begin_object();
    w.key("enabled").write(s.enabled);
    w.key("windows").begin_array();
    for (const auto& win : s.windows)
        write_window(w, win);
    w.end_array();
    w.key("snapshot").begin_object();
    w.key("enabled").write(s.snapshot.enabled);
    w.key("interval_seconds").write(s.snapshot.interval_seconds);
    w.key("respect_windows").write(s.snapshot.respect_windows);
    w.end_object();
    w.key("recording").begin_object();
    w.key("enabled").write(s.recording.enabled);
    w.key("mode").write(s.recording.mode);
    w.key("chunk_seconds").write(s.recording.chunk_seconds);
    w.key("respect_windows").write(s.recording.respect_windows);
    w.end_object();
    w.key("realsense");
    if (s.realsense)
        w.raw(qelvor_core::models::camera::to_json(*s.realsense));
    else
        w.null();
    w.end_object();
}

}  // namespace

std::string fingerprint(const CameraConfig& c) {
    std::string out;
    platform::json::Writer w(out);
    w.begin_object();
    w.key("uuid").write(c.uuid);
    w.key("video_stream_url").write(c.video_stream_url);
    w.key("source_type").write(c.source_type);
    w.key("serial_number").write(c.serial_number);
    w.key("username").write(c.username);
    w.key("password").write(c.password);
    w.key("capture_enabled").write(c.capture_enabled);
    w.key("capture_config");
    if (c.capture_config)
        write_schedule(w, *c.capture_config);
    else
        w.null();
    w.end_object();
    return out;
}

}  // namespace event::subscribers::camera::capture_engine
