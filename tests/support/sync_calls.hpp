#pragma once
// Records, in order, the calls of this process that flush files (fsync, fdatasync) or rename
// them (rename, renameat, renameat2), each with the paths it touched; every call then goes on to
// the C library. Include in exactly one source file of a test binary: it defines those functions
// for the whole binary.
//
//   test_support::SyncCalls calls;        // records while alive
//   ... code under test ...
//   calls.lines()  // {"sync /d/f.tmp", "rename /d/f.tmp -> /d/f", "sync dir /d"}
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

namespace sync_calls_detail {

inline std::atomic<bool> armed{false};
inline std::mutex lock;
inline std::vector<std::string> lines;

inline std::string path_of_fd(int fd) {
    if (fd == AT_FDCWD) {
        char buf[PATH_MAX];
        return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("?");
    }
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

inline std::string path_at(int dir, const char* name) {
    if (name[0] == '/')
        return name;
    return path_of_fd(dir) + "/" + name;
}

inline void add(std::string line) {
    if (!armed.load())
        return;
    std::lock_guard g(lock);
    lines.push_back(std::move(line));
}

inline void flushed(int fd) {
    if (!armed.load())
        return;
    struct stat st;
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    add((dir ? "sync dir " : "sync ") + path_of_fd(fd));
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace sync_calls_detail

class SyncCalls {
  public:
    SyncCalls() {
        {
            std::lock_guard g(sync_calls_detail::lock);
            sync_calls_detail::lines.clear();
        }
        sync_calls_detail::armed = true;
    }
    ~SyncCalls() { sync_calls_detail::armed = false; }
    SyncCalls(const SyncCalls&) = delete;
    SyncCalls& operator=(const SyncCalls&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard g(sync_calls_detail::lock);
        return sync_calls_detail::lines;
    }
};

}  // namespace test_support

extern "C" {

int fsync(int fd) {
    test_support::sync_calls_detail::flushed(fd);
    static auto real = test_support::sync_calls_detail::next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    test_support::sync_calls_detail::flushed(fd);
    static auto real = test_support::sync_calls_detail::next<int (*)(int)>("fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    using namespace test_support::sync_calls_detail;
    if (armed)
        add("rename " + path_at(AT_FDCWD, from) + " -> " + path_at(AT_FDCWD, to));
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    using namespace test_support::sync_calls_detail;
    if (armed)
        add("rename " + path_at(from_dir, from) + " -> " + path_at(to_dir, to));
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
    using namespace test_support::sync_calls_detail;
    if (armed)
        add("rename " + path_at(from_dir, from) + " -> " + path_at(to_dir, to));
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
