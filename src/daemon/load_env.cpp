#include "daemon/load_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/env.hpp"
#include "daemon/env_file.hpp"
#include "platform/fd.hpp"

namespace qelvor_daemon {
namespace {

// An env file is a few lines; the cap only guards against being pointed at a device or a
// huge file. Whatever lies past it is treated like a read error.
constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;

struct FileBytes {
    std::string bytes;
    bool truncated = false;
};

std::optional<FileBytes> read_file(const std::filesystem::path& path) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    FileBytes out;
    char buf[16 * 1024];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.truncated = true;
            break;
        }
        if (n == 0)
            break;
        if (out.bytes.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
            out.bytes.append(buf, MAX_FILE_BYTES - out.bytes.size());
            out.truncated = true;
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

bool load_file(const std::filesystem::path& path) {
    const auto file = read_file(path);
    if (!file)
        return false;
    const env_file::Lookup from_env = [](std::string_view name) {
        return config::env::var(std::string(name).c_str());
    };
    const auto parsed = env_file::parse(file->bytes, from_env, file->truncated);
    for (const auto& e : parsed.entries) {
        // Overwrite flag 0: a variable present in the environment keeps its value.
        ::setenv(e.key.c_str(), e.value.c_str(), 0);
    }
    return true;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec)
        return std::nullopt;
    if (!dir.has_filename() && dir.has_relative_path())
        dir = dir.parent_path();
    while (true) {
        const std::filesystem::path candidate = dir / ".env";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode))
                return candidate;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        const std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            return std::nullopt;
        dir = parent;
    }
}

void load_env_from(const EnvLocations& locations) {
    if (const auto named = config::env::var("QELVOR_ENV_FILE"); named && !named->empty()) {
        load_file(*named);
    }
    load_file(locations.system_file);
    // Read only now: the files above may have set HOME.
    if (const char* home = std::getenv("HOME")) {
        load_file(std::filesystem::path(home) / ".config/vobe-fleet-client/qelvor-client.env");
    }
    std::filesystem::path start;
    if (locations.dotenv_start) {
        start = *locations.dotenv_start;
    } else {
        std::error_code ec;
        start = std::filesystem::current_path(ec);
        if (ec)
            return;
    }
    if (const auto dotenv = find_dotenv(start))
        load_file(*dotenv);
}

void load_env() {
    load_env_from(EnvLocations{});
}

}  // namespace qelvor_daemon
