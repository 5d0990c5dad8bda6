#pragma once
// What the camera commands share: the capture's uuid as a plain file name, a temporary
// directory of their own, the checks before a capture and the outcome they report.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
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

// The prefixes of the work directories that captures make; no other directory is ever taken
// for a leftover of ours.
inline constexpr std::string_view kSnapshotWorkDir = "qelvor-snapshot";
inline constexpr std::string_view kRecordingWorkDir = "qelvor-recording";
inline constexpr std::string_view kScheduledSnapshotWorkDir = "qelvor-scheduled-snapshot";
inline constexpr std::string_view kChunkWorkDir = "qelvor-recording-chunk";
inline constexpr std::array<std::string_view, 4> kWorkDirPrefixes = {
    kSnapshotWorkDir, kRecordingWorkDir, kScheduledSnapshotWorkDir, kChunkWorkDir};

// A fresh directory under the system temporary directory, removed with its contents when it
// goes, whichever way the command returns. While it lives it holds an exclusive flock on the
// directory itself, which tells a later start that the directory is still in use.
class WorkDir {
  public:
    // "{prefix}-XXXXXX"; the error is the system's text.
    static std::expected<WorkDir, std::string> create(std::string_view prefix);
    WorkDir(WorkDir&& o) noexcept;
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    WorkDir(std::filesystem::path p, int lock) : path_(std::move(p)), lock_(lock) {}
    std::filesystem::path path_;
    int lock_ = -1;
};

// Removes from `base` the work directories that earlier runs left behind (killed, or stopped by
// a signal): only directories named "{prefix}-XXXXXX" after one of kWorkDirPrefixes, owned by
// this process's user, and not locked by a live WorkDir. Returns how many went.
std::size_t remove_leftover_work_dirs(const std::filesystem::path& base);
// The same in the system temporary directory.
std::size_t remove_leftover_work_dirs();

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
