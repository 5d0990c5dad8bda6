#include "event/subscribers/camera/work_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace event::subscribers::camera {

namespace {

// A start-up clean-up elsewhere may take a directory between its making and its locking; it
// is then made again under a new name.
constexpr int kCreateAttempts = 8;

bool mkdtemp_suffix(std::string_view s) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return s.size() == 6 && std::all_of(s.begin(), s.end(), alnum);
}

// Whether the directory behind `fd` still has its name (a removed one has no links).
bool still_linked(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

bool work_dir_name(std::string_view name) {
    return std::any_of(kWorkDirPrefixes.begin(), kWorkDirPrefixes.end(), [&](std::string_view p) {
        return name.size() == p.size() + 7 && name.starts_with(p) && name[p.size()] == '-' &&
               mkdtemp_suffix(name.substr(p.size() + 1));
    });
}

platform::Result<WorkDir> WorkDir::create(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return platform::fail(ec.message());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) {
            const int err = errno;
            return std::unexpected(platform::os_error(base.string(), err));
        }
        platform::Fd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            const int err = errno;
            if (err == ENOENT)
                continue;
            ::rmdir(tmpl.c_str());
            return std::unexpected(platform::os_error(tmpl, err));
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK)
                continue;
            // A file system without flock: the directory is used unlocked, and a clean-up
            // that cannot lock it either leaves it alone.
            return WorkDir(std::filesystem::path(tmpl), std::move(fd));
        }
        if (!still_linked(fd.get()))
            continue;
        return WorkDir(std::filesystem::path(tmpl), std::move(fd));
    }
    return std::unexpected(
        platform::Error("work directory removed while it was made").context(base.string()));
}

WorkDir::~WorkDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

}  // namespace event::subscribers::camera
