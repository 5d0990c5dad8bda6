#pragma once
// The temporary directory a capture works in, and the names such directories have.
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace event::subscribers::camera {

// The prefixes of the work directories that captures make; no other directory is ever taken
// for a leftover of ours.
inline constexpr std::string_view kSnapshotWorkDir = "qelvor-snapshot";
inline constexpr std::string_view kRecordingWorkDir = "qelvor-recording";
inline constexpr std::string_view kScheduledSnapshotWorkDir = "qelvor-scheduled-snapshot";
inline constexpr std::string_view kChunkWorkDir = "qelvor-recording-chunk";
inline constexpr std::array<std::string_view, 4> kWorkDirPrefixes = {
    kSnapshotWorkDir, kRecordingWorkDir, kScheduledSnapshotWorkDir, kChunkWorkDir};

// Whether `name` is one that WorkDir::create gives: "{prefix}-XXXXXX" after one of
// kWorkDirPrefixes.
bool work_dir_name(std::string_view name);

// A fresh directory under the system temporary directory, removed with its contents when it
// goes, whichever way the command returns. While it lives it holds an exclusive flock on the
// directory itself, which tells a later start that the directory is still in use.
class WorkDir {
  public:
    // "{prefix}-XXXXXX"; the error is the system's text under the directory it concerns.
    static platform::Result<WorkDir> create(std::string_view prefix);
    WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    WorkDir(std::filesystem::path p, platform::Fd lock)
        : path_(std::move(p)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    // Closed (unlocked) after the destructor's body has removed the directory.
    platform::Fd lock_;
};

}  // namespace event::subscribers::camera
