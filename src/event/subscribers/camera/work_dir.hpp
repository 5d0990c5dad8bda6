#pragma once
// What the camera commands share: the capture's uuid as a plain file name, a temporary
// directory of their own, the checks before a capture and the outcome they report.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/camera.hpp"
#include "platform/error.hpp"

namespace event::subscribers::camera {

// The uuid names the capture's files: it must stay one plain file-name part (no "/" or NUL,
// not "." or "..").
bool plain_file_name(std::string_view name);

bool file_exists(const std::filesystem::path& p);

// A fresh directory under the system temporary directory, removed with its contents when it
// goes, whichever way the command returns.
class WorkDir {
  public:
    // "{prefix}-XXXXXX"; the error is the system's text.
    static std::expected<WorkDir, std::string> create(std::string_view prefix);
    WorkDir(WorkDir&& o) noexcept;
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit WorkDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Why a capture cannot start: a depth camera (after its serial-number check), or an RTSP
// camera without a URL. Nothing when it may.
std::optional<platform::Error> refuse_source(qelvor_core::models::camera::CameraSourceType type,
                                             const std::optional<std::string>& serial_number,
                                             const std::optional<std::string>& rtsp_url);

// The capture `capture()` makes, unless refuse_source() refuses it.
template <typename F>
boost::asio::awaitable<platform::Result<void>> capture_unless_refused(
    qelvor_core::models::camera::CameraSourceType type,
    const std::optional<std::string>& serial_number, const std::optional<std::string>& rtsp_url,
    F capture) {
    if (auto refused = refuse_source(type, serial_number, rtsp_url))
        co_return std::unexpected(std::move(*refused));
    co_return co_await capture();
}

// What a command reports of its capture.
struct Outcome {
    std::string status;  // "completed" or "failed"
    std::optional<std::string> error;
    std::optional<std::filesystem::path> media;
    std::optional<std::filesystem::path> depth;  // when that file exists
};
// A failed capture is logged at warn as "{what} capture failed: {chain}" and reported with its
// chain; a capture that left no file at `media` fails with `no_file`.
Outcome outcome_of(const platform::Result<void>& captured, std::string_view what,
                   const std::filesystem::path& media, const std::filesystem::path& depth,
                   std::string_view no_file);

}  // namespace event::subscribers::camera
