// The upload spool: its directory, the side record and the hand-over of finished captures.
#include "event/publishers/camera/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "config/env.hpp"
#include "event/reconciler/state.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text/utf8.hpp"

namespace event::publishers::camera::spool {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::os_error;
using platform::Result;
using platform::with_context;

namespace {

using platform::Fd;

// The directory as the system sees it: the empty path is the working directory.
fs::path effective(const fs::path& root) {
    return root.empty() ? fs::path(".") : root;
}

// Checks the opened directory: a directory of ours that nobody else can write into, and not the
// place where the reconciler keeps its state file.
Result<void> check_opened(int fd, const fs::path& root) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return std::unexpected(os_error(fmt::format("spool directory {}", root.string()), err));
    }
    if (!S_ISDIR(st.st_mode))
        return platform::fail(fmt::format("spool directory {} is not a directory", root.string()));
    if (st.st_uid != ::geteuid())
        return platform::fail(
            fmt::format("spool directory {} belongs to another user (uid {}); refusing to use it",
                        root.string(), st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return platform::fail(fmt::format(
            "spool directory {} is writable by group or others (mode {:03o}); refusing to use it",
            root.string(), st.st_mode & 0777));
    const fs::path state_dir = fs::path(event::reconciler::state::state_path()).parent_path();
    struct stat state;
    if (::stat(effective(state_dir).c_str(), &state) == 0 && state.st_dev == st.st_dev &&
        state.st_ino == st.st_ino)
        return platform::fail(fmt::format(
            "spool directory {} is the state directory; set QELVOR_SPOOL_DIR to a directory of "
            "its own",
            root.string()));
    return {};
}

// "spool/", "spool/." and "spool//" name "spool": without this the trailing part would make
// "spool" a parent, created with the umask's mode, and the link check would follow a link.
fs::path without_trailing_separators(const fs::path& root) {
    std::string s = root.native();
    for (;;) {
        if (s.size() > 1 && s.ends_with('/'))
            s.pop_back();
        else if (s.ends_with("/."))
            s.pop_back();
        else
            break;
    }
    return s;
}

// Opens the directory itself, never a symbolic link in its place. One we have just made gets
// exactly 0700 whatever the umask took away.
Result<Fd> open_dir(const fs::path& root, int& err, bool made) {
    const int fd = ::open(effective(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        if (err == ELOOP) {
            return platform::fail(fmt::format(
                "spool directory {} is a symbolic link; refusing to use it", root.string()));
        }
        struct stat st;
        if (err == ENOTDIR && ::lstat(effective(root).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            err = ELOOP;
            return platform::fail(fmt::format(
                "spool directory {} is a symbolic link; refusing to use it", root.string()));
        }
        return std::unexpected(os_error(fmt::format("spool directory {}", root.string()), err));
    }
    Fd owned(fd);
    if (made && ::fchmod(fd, 0700) != 0) {
        err = errno;
        return std::unexpected(os_error(fmt::format("spool directory {}", root.string()), err));
    }
    if (auto ok = check_opened(fd, root); !ok)
        return std::unexpected(std::move(ok.error()));
    return owned;
}

// The text after the last "." of the file name, or "bin".
std::string extension_of(const fs::path& source) {
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return "bin";
    std::string ext = name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(ext))
        return "bin";
    return ext;
}

std::string temp_name(std::string_view final_name) {
    // Never ends in ".json", so a half-written side record is never taken for one.
    return fmt::format(".{}.{}.tmp", final_name, ::getpid());
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return std::unexpected(os_error("write", err));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the bytes produced by `fill` to a fresh temporary file in the spool, then renames it to
// `name`. The temporary file is removed when anything fails.
template <typename Fill>
Result<void> write_then_rename(const SpoolDir& dir, const std::string& name, Fill fill) {
    const std::string tmp = temp_name(name);
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    const int raw =
        ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
        const int err = errno;
        return std::unexpected(os_error(dir.path_of(tmp).string(), err));
    }
    Fd fd(raw);
    Result<void> written = with_context(fill(fd.get()), dir.path_of(tmp).string());
    if (written)
        written =
            with_context(platform::file::rename_synced(fd.get(), dir.fd(), tmp, dir.fd(), name),
                         dir.root().string());
    // A rename done before a failed directory flush leaves the file under its final name: the
    // caller is told it failed, so it must not stay there either.
    if (!written && ::unlinkat(dir.fd(), tmp.c_str(), 0) != 0 && errno == ENOENT)
        ::unlinkat(dir.fd(), name.c_str(), 0);
    return written;
}

Result<void> copy_fd(int from, int to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return std::unexpected(os_error("read", err));
        }
        if (n == 0)
            return {};
        if (auto w = write_all(to, buf.data(), static_cast<std::size_t>(n)); !w)
            return w;
    }
}

Result<void> move_file(const SpoolDir& dir, const fs::path& from, const std::string& name) {
    // A renamed file keeps its mode: make it private first (it lives in our own work dir).
    ::chmod(from.c_str(), 0600);
    const int raw = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        const int err = errno;
        return std::unexpected(os_error(from.string(), err));
    }
    Fd source(raw);
    auto renamed = platform::file::rename_synced(source.get(), AT_FDCWD, from, dir.fd(), name);
    if (renamed)
        return {};
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {  // moved; only the directory's flush failed
        ::unlinkat(dir.fd(), name.c_str(), 0);
        return with_context(std::move(renamed), dir.root().string());
    }
    auto copied = write_then_rename(dir, name, [&](int to) { return copy_fd(source.get(), to); });
    if (!copied)
        return copied;
    ::unlink(from.c_str());
    return {};
}

std::string depth_ext_for(const SpoolMeta& meta) {
    return meta.kind == "recording" ? "depth.tar" : "depth.png";
}

}  // namespace

platform::json::Status json_read(platform::json::Reader& r, SpoolMeta& out) {
    using platform::json::optional;
    return r.record("SpoolMeta", {{"kind", out.kind},
                                  {"uuid", out.uuid},
                                  {"camera_uuid", out.camera_uuid, optional},
                                  {"device_id", out.device_id},
                                  {"duration_seconds", out.duration_seconds, optional},
                                  {"depth_ext", out.depth_ext, optional}});
}

platform::json::Result<SpoolMeta> read_meta(std::string_view text) {
    return platform::json::read_record<SpoolMeta>(text);
}

std::string to_json(const SpoolMeta& meta) {
    std::string out;
    platform::json::Writer w(out);
    w.begin_object();
    w.key("kind").write(meta.kind);
    w.key("uuid").write(meta.uuid);
    w.key("camera_uuid").write(meta.camera_uuid);
    w.key("device_id").write(meta.device_id);
    w.key("duration_seconds").write(meta.duration_seconds);
    w.key("depth_ext").write(meta.depth_ext);
    w.end_object();
    return out;
}

Result<void> check_meta(const SpoolMeta& meta) {
    const std::string_view u = meta.uuid;
    if (u.empty() || u == "." || u == ".." || u.find('/') != std::string_view::npos ||
        u.find('\0') != std::string_view::npos)
        return platform::fail(
            fmt::format("uuid `{}` is not a plain file name", platform::text::from_utf8_lossy(u)));
    if (meta.depth_ext && *meta.depth_ext != "depth.png" && *meta.depth_ext != "depth.tar")
        return platform::fail(fmt::format("unknown depth extension `{}`", *meta.depth_ext));
    return {};
}

fs::path spool_root() {
    if (auto dir = config::env::var("QELVOR_SPOOL_DIR"))
        return fs::path(*dir);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    return tmp / "qelvor-spool";
}

fs::path data_path_for(const fs::path& root, const SpoolMeta& meta) {
    return root / fmt::format("{}.{}", meta.uuid, meta.kind == "recording" ? "mp4" : "jpg");
}

Result<SpoolDir> SpoolDir::create(const fs::path& given) {
    const fs::path root = without_trailing_separators(given);
    bool made = false;
    if (!root.empty()) {
        std::error_code ec;
        const fs::path parent = root.parent_path();
        if (!parent.empty())
            fs::create_directories(parent, ec);
        if (ec)
            return platform::fail(
                fmt::format("create spool directory {}: {}", parent.string(), ec.message()));
        made = ::mkdir(root.c_str(), 0700) == 0;
        const int err = made ? 0 : errno;
        if (!made && err != EEXIST)
            return std::unexpected(
                os_error(fmt::format("create spool directory {}", root.string()), err));
    }
    int err = 0;
    auto fd = open_dir(root, err, made);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    return SpoolDir(std::move(*fd), root);
}

Result<std::optional<SpoolDir>> SpoolDir::open(const fs::path& given) {
    const fs::path root = without_trailing_separators(given);
    if (root.empty())
        return std::optional<SpoolDir>();
    int err = 0;
    auto fd = open_dir(root, err, false);
    if (!fd) {
        if (err == ENOENT || err == EACCES || err == ENOTDIR)
            return std::optional<SpoolDir>();
        return std::unexpected(std::move(fd.error()));
    }
    return std::optional<SpoolDir>(SpoolDir(std::move(*fd), root));
}

Result<void> enqueue_into(const fs::path& root, const fs::path& source, SpoolMeta meta,
                          const std::optional<fs::path>& depth) {
    if (depth)
        meta.depth_ext = depth_ext_for(meta);
    if (auto ok = check_meta(meta); !ok)
        return ok;
    auto dir = SpoolDir::create(root);
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    // A failed move or write leaves nothing of its own behind; what was moved in before it goes
    // too, so that no file the uploader would never send holds the space of later captures.
    std::vector<std::string> moved_in;
    Result<void> spooled = [&]() -> Result<void> {
        const std::string data = fmt::format("{}.{}", meta.uuid, extension_of(source));
        if (auto moved = move_file(*dir, source, data); !moved)
            return moved;
        moved_in.push_back(data);
        if (depth) {
            const std::string depth_name = fmt::format("{}.{}", meta.uuid, *meta.depth_ext);
            if (auto moved = move_file(*dir, *depth, depth_name); !moved)
                return moved;
            moved_in.push_back(depth_name);
        }
        const std::string text = to_json(meta);
        return write_then_rename(*dir, meta.uuid + ".json",
                                 [&](int fd) { return write_all(fd, text.data(), text.size()); });
    }();
    if (spooled || moved_in.empty())
        return spooled;
    for (const auto& name : moved_in) {
        if (::unlinkat(dir->fd(), name.c_str(), 0) == 0)
            continue;
        const int err = errno;
        if (err == ENOENT)
            continue;
        return with_context(
            std::move(spooled),
            fmt::format("item {} left incomplete in the spool ({} not removed: {})", meta.uuid,
                        dir->path_of(name).string(), platform::os_error_text(err)));
    }
    return with_context(std::move(spooled), fmt::format("item {} not spooled", meta.uuid));
}

asio::awaitable<Result<void>> enqueue_with_depth(fs::path source, SpoolMeta meta,
                                                 std::optional<fs::path> depth) {
    auto job = [root = spool_root(), source = std::move(source), meta = std::move(meta),
                depth = std::move(depth)] { return enqueue_into(root, source, meta, depth); };
    co_return co_await platform::runtime::blocking(job);
}

asio::awaitable<Result<void>> enqueue(fs::path source, SpoolMeta meta) {
    co_return co_await enqueue_with_depth(std::move(source), std::move(meta), std::nullopt);
}

asio::awaitable<Result<void>> move_into(fs::path from, fs::path to) {
    auto job = [from = std::move(from), to = std::move(to)]() -> Result<void> {
        auto dir = SpoolDir::create(to.parent_path());
        if (!dir)
            return std::unexpected(std::move(dir.error()));
        return move_file(*dir, from, to.filename().string());
    };
    co_return co_await platform::runtime::blocking(job);
}

}  // namespace event::publishers::camera::spool
