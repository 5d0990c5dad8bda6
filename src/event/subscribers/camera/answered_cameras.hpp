#pragma once
// The cameras whose streams have opened, kept across restarts so that the opening gate tells
// them apart from cameras that never answer from the first opening on. A camera is kept as a
// keyed hash of its stream URL (never the URL itself, which may hold credentials) with the last
// time it was known to answer, in "answered_cameras" under QELVOR_STATE_DIR, private to the
// user (0600). Plain blocking calls, made on the blocking pool; no failure reaches the caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace event::subscribers::camera::answered_cameras {

struct Entry {
    std::string key;           // key_of(secret, url)
    std::int64_t answered_at;  // seconds since the epoch
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Contents {
    std::string secret;  // the hash's key, random per file (hexadecimal)
    std::vector<Entry> entries;
    friend bool operator==(const Contents&, const Contents&) = default;
};

// As many as the opening gate remembers.
inline constexpr std::size_t kMostEntries = 8192;
inline constexpr std::string_view kFileName = "answered_cameras";

// A fresh random secret; the contents start with one.
std::string new_secret();
// HMAC-SHA-256 of the URL under the secret, its first 16 bytes in hexadecimal.
std::string key_of(std::string_view secret, std::string_view url);

// One line of heading, the secret, then a line per entry, the newest kMostEntries only, newest
// first.
std::string render(const Contents& contents);
// None when the text is not such a file.
[[nodiscard]] std::optional<Contents> parse(std::string_view text);

// "answered_cameras" under QELVOR_STATE_DIR (read anew on each call; default /var/lib/qelvor).
std::filesystem::path path();

// The file's entries that answered less than `forget_after` seconds before `now`; a fresh secret
// and no entries when the file is missing (logged at debug) or damaged (logged as a warning).
[[nodiscard]] Contents load_from(const std::filesystem::path& path, std::int64_t now,
                                 std::int64_t forget_after);

// Writes a private temporary file beside it (never through a symbolic link, flushed to disk) and
// renames it over the file. The error's text when that failed (the old file stays as it was).
[[nodiscard]] std::optional<std::string> save_to(const std::filesystem::path& path,
                                                 const Contents& contents);

}  // namespace event::subscribers::camera::answered_cameras
