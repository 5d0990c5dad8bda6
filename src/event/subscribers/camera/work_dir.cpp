#include "event/subscribers/camera/work_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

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

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";
// A start-up clean-up elsewhere may take a directory between its making and its locking; it
// is then made again under a new name.
constexpr int kCreateAttempts = 8;

std::string error_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

bool mkdtemp_suffix(std::string_view s) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return s.size() == 6 && std::all_of(s.begin(), s.end(), alnum);
}

// "{prefix}-XXXXXX" for one of our prefixes.
bool work_dir_name(std::string_view name) {
    return std::any_of(kWorkDirPrefixes.begin(), kWorkDirPrefixes.end(), [&](std::string_view p) {
        return name.size() == p.size() + 7 && name.starts_with(p) && name[p.size()] == '-' &&
               mkdtemp_suffix(name.substr(p.size() + 1));
    });
}

int open_dir(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the directory behind `fd` still has its name (a removed one has no links).
bool still_linked(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

std::expected<WorkDir, std::string> WorkDir::create(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return std::unexpected(ec.message());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            return std::unexpected(fmt::format("{}: {}", base.string(), error_text(errno)));
        const int fd = open_dir(tmpl);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT)
                continue;
            ::rmdir(tmpl.c_str());
            return std::unexpected(fmt::format("{}: {}", tmpl, error_text(err)));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                ::close(fd);
                continue;
            }
            // A file system without flock: the directory is used unlocked, and a clean-up
            // that cannot lock it either leaves it alone.
            return WorkDir(std::filesystem::path(tmpl), fd);
        }
        if (!still_linked(fd)) {
            ::close(fd);
            continue;
        }
        return WorkDir(std::filesystem::path(tmpl), fd);
    }
    return std::unexpected(
        fmt::format("{}: work directory removed while it was made", base.string()));
}

WorkDir::WorkDir(WorkDir&& o) noexcept
    : path_(std::exchange(o.path_, {})), lock_(std::exchange(o.lock_, -1)) {}

WorkDir::~WorkDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Unlocked only once it is gone.
    if (lock_ >= 0)
        ::close(lock_);
}

std::size_t remove_leftover_work_dirs(const std::filesystem::path& base) {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (work_dir_name(it->path().filename().string()))
            candidates.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& path : candidates) {
        // Opened without following a link: a link or a plain file of such a name is not ours.
        const int fd = open_dir(path.string());
        if (fd < 0)
            continue;
        struct stat st {};
        // Held by a live WorkDir (of this or any other process) when the lock is taken.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code gone;
            std::filesystem::remove_all(path, gone);
            if (gone) {
                LOG_WARN(kTarget, "leftover work directory {} not removed: {}", path.string(),
                         gone.message());
            } else {
                LOG_DEBUG(kTarget, "removed leftover work directory {}", path.string());
                ++removed;
            }
        }
        ::close(fd);
    }
    if (removed > 0)
        LOG_INFO(kTarget, "removed {} leftover work directories from {}", removed, base.string());
    return removed;
}

std::size_t remove_leftover_work_dirs() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return 0;
    return remove_leftover_work_dirs(base);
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
        LOG_WARN(kTarget, "{} capture failed: {}", what, chain);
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
