#include "event/subscribers/camera/work_dir.hpp"

#include <stdlib.h>
#include <string.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "event/subscribers/camera/commands.hpp"
#include "platform/log.hpp"

namespace event::subscribers::camera {

bool plain_file_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

std::expected<WorkDir, std::string> WorkDir::create(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return std::unexpected(ec.message());
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        char buf[256];
        return std::unexpected(
            fmt::format("{}: {}", base.string(), strerror_r(errno, buf, sizeof buf)));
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

std::optional<platform::Error> refuse_source(qelvor_core::models::camera::CameraSourceType type,
                                             const std::optional<std::string>& serial_number,
                                             const std::optional<std::string>& rtsp_url) {
    if (type == qelvor_core::models::camera::CameraSourceType::Realsense) {
        auto serial = require_serial(serial_number);
        if (!serial)
            return std::move(serial.error());
        return platform::Error("realsense support not compiled into this agent build");
    }
    if (!rtsp_url || rtsp_url->empty())
        return platform::Error("rtsp_url required for rtsp camera");
    return std::nullopt;
}

Outcome outcome_of(const platform::Result<void>& captured, std::string_view what,
                   const std::filesystem::path& media, const std::filesystem::path& depth,
                   std::string_view no_file) {
    Outcome o;
    if (!captured) {
        const std::string chain = captured.error().alternate();
        LOG_WARN("event::subscribers::camera", "{} capture failed: {}", what, chain);
        o.status = "failed";
        o.error = chain;
    } else if (file_exists(media)) {
        o.status = "completed";
        o.media = media;
    } else {
        o.status = "failed";
        o.error = std::string(no_file);
    }
    if (file_exists(depth))
        o.depth = depth;
    return o;
}

}  // namespace event::subscribers::camera
