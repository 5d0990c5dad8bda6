#pragma once
// The three camera command handlers (rows of the command table in subscribers/commands.cpp):
// snapshot.cpp, recording.cpp and discover/command.cpp. Each takes the command's whole payload
// text and reads it itself; each runs inside the caller's task.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "event/subscribers/handler_result.hpp"
#include "platform/error.hpp"

namespace event::subscribers::camera {

// Reads a CameraSnapshotPayload (unreadable -> Error::InvalidPayload with the reader's text),
// captures one picture and uploads it. Result {"snapshot_uuid","status","error"}.
boost::asio::awaitable<HandlerResult> snapshot(std::string payload);

// Reads a CameraRecordingPayload (unreadable -> Error::InvalidPayload), records for the
// requested duration and uploads. Result {"recording_uuid","status","duration_seconds","error"}.
boost::asio::awaitable<HandlerResult> recording(std::string payload);

// The device id sent with camera uploads and reports: the enrolled one, else QELVOR_DEVICE_ID
// when set (even empty), else the host name, else "unknown-device".
std::string device_id();

// A present, non-empty serial number, or "serial_number required for realsense camera".
platform::Result<std::string> require_serial(const std::optional<std::string>& serial_number);

}  // namespace event::subscribers::camera

namespace event::subscribers::camera::discover {

// Reads a CameraDiscoverPayload (unreadable counts as the empty payload), looks for cameras and
// reports them. Never fails. Result {"discovered_count","cameras"}.
boost::asio::awaitable<nlohmann::ordered_json> discover(std::string payload);

}  // namespace event::subscribers::camera::discover
