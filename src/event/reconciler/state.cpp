#include "event/reconciler/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/env.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "platform/process/command.hpp"

namespace event::reconciler::state {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "event::reconciler::state";

// "text (os error N)", as the child processes' errors show it.
using platform::process::os_error_text_and_code;

// Removes the temporary file unless the save got through.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (created_ && !kept_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A fresh file of our own: any leftover under the name (a file or a planted link) is
    // unlinked first, and O_EXCL | O_NOFOLLOW refuse whatever appears there in between. The
    // mode is 0600 from creation on, so the document is never readable by others.
    std::optional<std::string> create() {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            return os_error_text_and_code(errno);
        fd_ = platform::Fd(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_.valid())
            return os_error_text_and_code(errno);
        created_ = true;
        // A strict umask may have taken bits away; put back exactly 0600 through the
        // descriptor (never widens beyond the owner).
        if (::fchmod(fd_.get(), 0600) != 0)
            return os_error_text_and_code(errno);
        return std::nullopt;
    }

    std::optional<std::string> write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_.get(), text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return os_error_text_and_code(errno);
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // On disk before the rename makes it the state file, and the rename on disk after it.
    std::optional<std::string> rename_to(const std::string& path) {
        auto renamed = platform::file::rename_synced(fd_.get(), AT_FDCWD, path_, AT_FDCWD, path);
        if (const int err = fd_.close(); err != 0 && renamed)
            return os_error_text_and_code(err);
        if (!renamed)
            return renamed.error().alternate();
        return std::nullopt;
    }

    void keep() { kept_ = true; }

  private:
    std::string path_;
    platform::Fd fd_;
    bool created_ = false;
    bool kept_ = false;
};

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(s).str();
}

}  // namespace

platform::json::Status json_read(platform::json::Reader& r, CachedState& out) {
    using platform::json::defaulted;
    return r.record("CachedState",
                    {{"doc", out.doc, defaulted}, {"adopted", out.adopted, defaulted}});
}

std::string state_path_in(std::string_view dir) {
    if (dir.empty())
        return std::string(kFileName);
    std::string path(dir);
    if (path.back() != '/')
        path += '/';
    path += kFileName;
    return path;
}

std::string state_path() {
    const auto dir = config::env::var("QELVOR_STATE_DIR");
    return state_path_in(dir ? std::string_view(*dir) : kDefaultDir);
}

std::string temp_path(std::string_view path) {
    return std::string(path) + ".tmp";
}

std::string render(const CachedState& state) {
    platform::json::Value top = platform::json::Value::object();
    top["doc"] = qelvor_core::models::apps::to_value(state.doc);
    platform::json::Value adopted = platform::json::Value::object();
    for (const auto& [uuid, version] : state.adopted)
        adopted[uuid] = version;
    top["adopted"] = std::move(adopted);
    return platform::json::dump_pretty(top);
}

platform::json::Result<CachedState> parse(std::string_view text) {
    return platform::json::read_record<CachedState>(text);
}

std::optional<CachedState> load_from(const fs::path& path) {
    auto text = read_file(path);
    if (!text || !config::env::is_utf8(*text))
        return std::nullopt;
    auto parsed = parse(*text);
    if (!parsed) {
        LOG_WARN(kTarget, "ignoring corrupt {}: {}", path.string(), parsed.error().display());
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::optional<CachedState> load() {
    return load_from(state_path());
}

void save_to(const fs::path& path, const CachedState& state) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            LOG_WARN(kTarget, "cannot create {}: {}", parent.string(),
                     os_error_text_and_code(ec.value()));
            return;
        }
    }

    std::string text;
    try {
        text = render(state);
    } catch (const std::exception& e) {
        LOG_WARN(kTarget, "cannot serialize apps state: {}", e.what());
        return;
    }

    const std::string tmp = temp_path(path.string());
    TempFile file(tmp);
    auto failed = file.create();
    if (!failed)
        failed = file.write_all(text);
    if (!failed)
        failed = file.rename_to(path.string());
    if (failed) {
        LOG_WARN(kTarget, "cannot persist {}: {}", path.string(), *failed);
        return;
    }
    file.keep();
}

void save(const CachedState& state) {
    save_to(state_path(), state);
}

}  // namespace event::reconciler::state
