#include "event/publishers/system/health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace event::publishers::system::health {
namespace {

constexpr std::string_view kTarget = "event::publishers::system::health";

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Creates every missing directory with 0755: the marker is written by a root daemon and must
// not leave a world-writable directory behind.
int make_dirs(const std::filesystem::path& dir) {
    if (dir.empty())
        return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (int err = make_dirs(dir.parent_path()); err != 0)
            return err;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void mark_ready_at(const std::string& path, std::string_view version) {
    auto fail = [&](int err) {
        LOG_DEBUG(kTarget, "readiness marker not written ({}): {}", path,
                  platform::os_error_text(err));
    };
    const std::filesystem::path marker(path);
    if (int err = make_dirs(marker.parent_path()); err != 0)
        return fail(err);

    const std::uint64_t now = unix_seconds();
    const std::string tmp = path + ".tmp";
    // Never follow a link planted at the temporary name.
    const platform::Fd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return fail(errno);
    const std::string content =
        "version=" + std::string(version) + "\nready_at=" + std::to_string(now) + "\n";
    if (!write_all(fd.get(), content))
        return fail(errno);
    auto renamed = platform::file::rename_synced(fd.get(), AT_FDCWD, tmp, AT_FDCWD, path);
    if (!renamed)
        LOG_DEBUG(kTarget, "readiness marker not written ({}): {}", path,
                  renamed.error().alternate());
}

void mark_ready(std::string_view version) {
    mark_ready_at(std::string(kMarkerPath), version);
}

}  // namespace event::publishers::system::health
