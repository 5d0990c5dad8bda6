#pragma once
// What the camera captures share about their working files: the capture's uuid as a plain file
// name, and a temporary directory of their own.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace event::subscribers::camera {

// A fresh directory under the system temporary directory, removed with its contents when it
// goes, whichever way the capture ends (a cancelled task included).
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

}  // namespace event::subscribers::camera
