#include "event/subscribers/camera/answered_cameras.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <expected>
#include <mutex>
#include <system_error>

#include "config/env.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/process/command.hpp"

namespace event::subscribers::camera::answered_cameras {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "event::subscribers::camera::answered_cameras";
constexpr std::string_view kHeading = "qelvor answered cameras 1\n";
constexpr std::string_view kSecretLabel = "secret ";
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kKeyBytes = 16;
// Far above what kMostEntries lines take: anything larger is not ours.
constexpr std::size_t kMostBytes = 1 << 20;

using platform::process::os_error_text_and_code;

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

bool is_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The next line without its line break; none when the text has no line break left.
std::optional<std::string_view> take_line(std::string_view& text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

std::optional<Entry> parse_entry(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !is_hex(line.substr(0, space), kKeyBytes * 2))
        return std::nullopt;
    const std::string_view digits = line.substr(space + 1);
    std::int64_t at = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        digits[0] == '-' || digits[0] == '+')
        return std::nullopt;
    return Entry{std::string(line.substr(0, space)), at};
}

// At most kMostBytes + 1 bytes of the file; the errno when it cannot be read.
platform::Expected<std::string, int> read_bounded(const fs::path& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(errno);
    std::string text;
    char buf[16384];
    while (text.size() <= kMostBytes) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<std::string> write_fully(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error_text_and_code(errno);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The temporary file under `tmp`, written and renamed over `to`. A leftover under the name (a
// file or a planted link) goes first; O_EXCL | O_NOFOLLOW refuse whatever appears in between.
std::optional<std::string> replace_file(const std::string& tmp, const std::string& to,
                                        std::string_view text) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return os_error_text_and_code(errno);
    platform::Fd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return os_error_text_and_code(errno);
    // A strict umask may have taken bits away: exactly 0600, never wider.
    std::optional<std::string> failed;
    if (::fchmod(fd.get(), 0600) != 0)
        failed = os_error_text_and_code(errno);
    if (!failed)
        failed = write_fully(fd.get(), text);
    if (!failed) {
        auto renamed = platform::file::rename_synced(fd.get(), AT_FDCWD, tmp, AT_FDCWD, to);
        const int closed = fd.close();
        if (!renamed)
            failed = renamed.error().alternate();
        else if (closed != 0)
            failed = os_error_text_and_code(closed);
        else
            return std::nullopt;
    }
    ::unlink(tmp.c_str());
    return failed;
}

}  // namespace

std::string new_secret() {
    std::array<unsigned char, kSecretBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Only the hashes' resistance to guessing rests on it: the time and the address of a
        // stack variable still tell devices apart.
        const auto seed = static_cast<std::uint64_t>(::time(nullptr)) ^
                          reinterpret_cast<std::uintptr_t>(&bytes) ^
                          static_cast<std::uint64_t>(::getpid());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
    }
    return hex(bytes.data(), bytes.size());
}

std::string key_of(std::string_view secret, std::string_view url) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(url.data()), url.size(), md.data(), &len) ||
        len < kKeyBytes)
        return std::string(kKeyBytes * 2, '0');
    return hex(md.data(), kKeyBytes);
}

std::string render(const Contents& contents) {
    std::vector<const Entry*> newest;
    newest.reserve(contents.entries.size());
    for (const Entry& e : contents.entries)
        newest.push_back(&e);
    const std::size_t kept = std::min(newest.size(), kMostEntries);
    std::partial_sort(
        newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(kept), newest.end(),
        [](const Entry* a, const Entry* b) { return a->answered_at > b->answered_at; });
    std::string out(kHeading);
    out += kSecretLabel;
    out += contents.secret;
    out += '\n';
    for (std::size_t i = 0; i < kept; ++i) {
        out += newest[i]->key;
        out += ' ';
        out += std::to_string(newest[i]->answered_at);
        out += '\n';
    }
    return out;
}

std::optional<Contents> parse(std::string_view text) {
    if (text.size() > kMostBytes || !text.starts_with(kHeading))
        return std::nullopt;
    text.remove_prefix(kHeading.size());
    const auto secret = take_line(text);
    if (!secret || !secret->starts_with(kSecretLabel) ||
        !is_hex(secret->substr(kSecretLabel.size()), kSecretBytes * 2))
        return std::nullopt;
    Contents out{.secret = std::string(secret->substr(kSecretLabel.size())), .entries = {}};
    while (!text.empty()) {
        const auto line = take_line(text);
        if (!line || out.entries.size() >= kMostEntries)
            return std::nullopt;
        auto entry = parse_entry(*line);
        if (!entry)
            return std::nullopt;
        out.entries.push_back(std::move(*entry));
    }
    return out;
}

fs::path path() {
    const auto dir = config::env::var("QELVOR_STATE_DIR");
    return fs::path(dir ? *dir : std::string("/var/lib/qelvor")) / kFileName;
}

Contents load_from(const fs::path& path, std::int64_t now, std::int64_t forget_after) {
    const auto text = read_bounded(path);
    std::optional<Contents> parsed;
    if (!text)
        LOG_DEBUG(kTarget, "no cameras known to answer from {}: {}", path.string(),
                  os_error_text_and_code(text.error()));
    else if (!(parsed = parse(*text)))
        LOG_WARN(kTarget, "ignoring damaged {}", path.string());
    if (!parsed)
        return Contents{.secret = new_secret(), .entries = {}};
    std::erase_if(parsed->entries,
                  [&](const Entry& e) { return e.answered_at <= now - forget_after; });
    return std::move(*parsed);
}

std::optional<std::string> save_to(const fs::path& path, const Contents& contents) {
    // The saver and the save at a stop may overlap; they share the temporary file's name.
    static std::mutex saving;
    std::lock_guard lock(saving);
    std::error_code ec;
    if (path.has_parent_path() && (fs::create_directories(path.parent_path(), ec), ec))
        return os_error_text_and_code(ec.value());
    return replace_file(path.string() + ".tmp", path.string(), render(contents));
}

}  // namespace event::subscribers::camera::answered_cameras
