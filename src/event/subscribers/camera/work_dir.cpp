#include "event/subscribers/camera/work_dir.hpp"

#include <stdlib.h>
#include <string.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace event::subscribers::camera {

std::expected<WorkDir, std::string> WorkDir::create(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return std::unexpected(ec.message());
    std::string tmpl = (base / fmt::format("{}-XXXXXX", prefix)).string();
    if (!::mkdtemp(tmpl.data())) {
        char buf[256];
        return std::unexpected(
            fmt::format("{}: {}", base.string(), ::strerror_r(errno, buf, sizeof buf)));
    }
    return WorkDir(std::filesystem::path(tmpl));
}

WorkDir::WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

WorkDir::~WorkDir() {
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace event::subscribers::camera
