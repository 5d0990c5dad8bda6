#include "event/subscribers/camera/leftover_work_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "event/subscribers/camera/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"

namespace event::subscribers::camera {

namespace {

constexpr std::string_view kTarget = "event::subscribers::camera";

}  // namespace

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
        const platform::Fd fd(
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            continue;
        struct stat st {};
        // Held by a live WorkDir (of this or any other process) when the lock is taken.
        if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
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

}  // namespace event::subscribers::camera
