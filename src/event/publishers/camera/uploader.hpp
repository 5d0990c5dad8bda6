#pragma once
// Captured media (or the outcome of a capture that made none) to the backend: one multipart
// POST per upload, bearer access token read anew for each. No retry, no log line: the caller
// decides what a failure means.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace event::publishers::camera::uploader {

inline constexpr std::string_view kSnapshotPath = "/fleet-devices/event/camera/snapshot";
inline constexpr std::string_view kRecordingPath = "/fleet-devices/event/camera/recording";
inline constexpr std::chrono::seconds kSnapshotTimeout{120};
inline constexpr std::chrono::seconds kRecordingTimeout{1200};
inline constexpr std::string_view kCamerasPath = "/fleet-devices/event/cameras";
inline constexpr std::chrono::seconds kCamerasReportTimeout{30};

// QELVOR_BACKEND_BASE_URL read anew (a set value wins even when empty; the built-in default
// when unset or not UTF-8), every trailing "/" removed.
std::string backend_base_url();

// A file checked to be readable now; its bytes are streamed from disk when the form is sent.
struct FilePart {
    std::filesystem::path path;
    std::string filename;  // last path component when UTF-8, else "capture"
    std::string content_type;
};

// Fails with the file system's error for a missing or unreadable file, or on a content type
// that is not a media type.
boost::asio::awaitable<platform::Result<FilePart>> build_file_part(std::filesystem::path path,
                                                                   std::string content_type);

// Text fields uuid, "device_id", "status", then "error" and "camera_uuid" when given, then the
// media file as "file" when given. A file is opened when the form is sent, which fails before
// anything goes out when it cannot be read; here only its content type is checked.
platform::Result<platform::http::Form> build_form(std::optional<std::filesystem::path> media,
                                                  std::string content_type,
                                                  std::optional<std::string> error,
                                                  std::optional<std::string> camera_uuid,
                                                  std::string uuid_field, std::string uuid,
                                                  std::string device_id, std::string status);

// Adds "depth_file" when a path is given.
platform::Result<platform::http::Form> attach_depth(platform::http::Form form,
                                                    std::optional<std::filesystem::path> depth,
                                                    std::string content_type);

// The HTTP status of a 2xx answer; otherwise "snapshot upload failed ({status}): {body}" or the
// HTTP client's error.
boost::asio::awaitable<platform::Result<std::uint16_t>> upload_snapshot(
    std::optional<std::filesystem::path> media, std::optional<std::filesystem::path> depth,
    std::string snapshot_uuid, std::string device_id, std::string status,
    std::optional<std::string> error, std::optional<std::string> camera_uuid);

// The status of an answer outside 2xx from the error of upload_snapshot or upload_recording;
// none for every other failure.
std::optional<std::uint16_t> refused_status(const platform::Error& error);

// As upload_snapshot, with "duration_seconds" last when given.
boost::asio::awaitable<platform::Result<std::uint16_t>> upload_recording(
    std::optional<std::filesystem::path> media, std::optional<std::filesystem::path> depth,
    std::string recording_uuid, std::string device_id, std::string status,
    std::optional<std::string> error, std::optional<std::string> camera_uuid,
    std::optional<std::uint64_t> duration_seconds);

// The discovered cameras as {"device_id","cameras"} JSON. The HTTP status of a 2xx answer;
// otherwise "cameras report failed ({status}): {body}" or the HTTP client's error. `cameras`
// is only read before the first wait, so the caller's array need not be copied.
boost::asio::awaitable<platform::Result<std::uint16_t>> report_cameras(
    std::string device_id, const nlohmann::ordered_json& cameras);

}  // namespace event::publishers::camera::uploader
