#pragma once
// The temporary directory a capture works in, and the names such directories have.
#include <array>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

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
    WorkDir(WorkDir&& o) noexcept;
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    WorkDir(std::filesystem::path p, int lock) : path_(std::move(p)), lock_(lock) {}
    std::filesystem::path path_;
    int lock_ = -1;
};

}  // namespace event::subscribers::camera
