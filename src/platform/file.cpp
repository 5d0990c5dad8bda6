#include "platform/file.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace platform::file {

namespace {

// "." for a plain name, the part before the last "/" otherwise ("/" for "/name").
std::string parent_of(const std::string& name) {
    const auto slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : name.substr(0, slash);
}

}  // namespace

Result<void> sync_parent(int dir, const std::string& name) {
    const std::string parent = parent_of(name);
    if (dir != AT_FDCWD && parent == ".") {
        if (::fsync(dir) != 0) {
            const int err = errno;
            return std::unexpected(os_error(fmt::format("fsync directory of {}", name), err));
        }
        return {};
    }
    const Fd fd(::openat(dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("open directory {}", parent), err));
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("fsync directory {}", parent), err));
    }
    return {};
}

Result<void> rename_synced(int fd, int from_dir, const std::string& from, int to_dir,
                           const std::string& to) {
    if (::fdatasync(fd) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("fdatasync {}", from), err));
    }
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("rename {} to {}", from, to), err));
    }
    return sync_parent(to_dir, to);
}

Result<void> rename_synced(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) {
    const Fd fd(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        return std::unexpected(os_error(from, err));
    }
    return rename_synced(fd.get(), from_dir, from, to_dir, to);
}

}  // namespace platform::file
