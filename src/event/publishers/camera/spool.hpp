#pragma once
// The upload spool: a flat directory in which captured media wait for the backend. A producer
// hands over a finished file with its side record ("{uuid}.json"); the spool uploader lists the
// directory every pass, uploads what the side records name and keeps the spool within its age
// and size caps. Log target "event::publishers::camera::spool".
//
// The directory is private to the agent: it is created 0700 whatever the umask (a trailing "/"
// or "/." in its name changes nothing), and one that is a symbolic link,
// belongs to another user, is writable by group or others, or is the reconciler's state
// directory is refused (nothing written, nothing deleted). Every file is complete under its
// final name: data and depth files are moved in first, the side record is written under a
// temporary name and renamed into place last. Every file is flushed to disk before its rename
// and the directory after it, so that a power cut cannot leave an empty side record.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/clock.hpp"

namespace event::publishers::camera::spool {

inline constexpr std::string_view kLogTarget = "event::publishers::camera::spool";

// The side record of one spooled capture.
struct SpoolMeta {
    std::string kind;  // "snapshot" or "recording"
    std::string uuid;  // stem of every file of the item
    std::optional<std::string> camera_uuid;
    std::string device_id;
    std::optional<std::uint64_t> duration_seconds;
    std::optional<std::string> depth_ext;  // "depth.png" or "depth.tar"
    friend bool operator==(const SpoolMeta&, const SpoolMeta&) = default;
};

platform::json::Status json_read(platform::json::Reader& r, SpoolMeta& out);
platform::json::Result<SpoolMeta> read_meta(std::string_view text);
// Compact object with all six keys in declaration order, absent values as null.
std::string to_json(const SpoolMeta& meta);
// Side-record fields become file names: the uuid must be one plain path component (not empty,
// no "/" or NUL, not "." or ".."), the depth extension one of the two known ones.
platform::Result<void> check_meta(const SpoolMeta& meta);

// QELVOR_SPOOL_DIR as given (the empty value too); unset or not UTF-8: "qelvor-spool" under the
// system temporary directory. Read anew on every call.
std::filesystem::path spool_root();
// "{uuid}.mp4" for kind "recording", "{uuid}.jpg" for any other kind.
std::filesystem::path data_path_for(const std::filesystem::path& root, const SpoolMeta& meta);

// An opened, checked spool directory (the empty path stands for the working directory).
class SpoolDir {
  public:
    // Creates the directory (0700; missing parents too) when needed, then opens it.
    static platform::Result<SpoolDir> create(const std::filesystem::path& root);
    // Opens an existing directory; none when it is missing or cannot be listed.
    static platform::Result<std::optional<SpoolDir>> open(const std::filesystem::path& root);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path_of(std::string_view name) const { return root_ / name; }

  private:
    SpoolDir(platform::Fd fd, std::filesystem::path root)
        : fd_(std::move(fd)), root_(std::move(root)) {}
    platform::Fd fd_;
    std::filesystem::path root_;
};

// Moves the finished file into the spool, then writes its side record; the error of the first
// step that failed, and then nothing of the item stays in the spool (a full file system would
// otherwise keep files that are never sent). The file work runs on the blocking pool.
boost::asio::awaitable<platform::Result<void>> enqueue(std::filesystem::path source,
                                                       SpoolMeta meta);
boost::asio::awaitable<platform::Result<void>> enqueue_with_depth(
    std::filesystem::path source, SpoolMeta meta, std::optional<std::filesystem::path> depth);
// The same into a given spool directory, on the calling thread (tests, benchmarks).
platform::Result<void> enqueue_into(const std::filesystem::path& root,
                                    const std::filesystem::path& source, SpoolMeta meta,
                                    const std::optional<std::filesystem::path>& depth);

// Renames `from` to the name `to` in the spool; when that fails (another file system), copies it
// under a temporary name, renames the copy into place and deletes `from`.
boost::asio::awaitable<platform::Result<void>> move_into(std::filesystem::path from,
                                                         std::filesystem::path to);

// --- the spool uploader ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kPassPeriod{15};
inline constexpr std::chrono::seconds kMaxAge{604800};
inline constexpr std::uint64_t kSizeCap = 2147483648ull;

// What the uploader's schedule and caps run on; tests put in a manual clock, a fixed wall clock
// and short periods.
struct UploaderSettings {
    platform::runtime::Clock::duration period = kPassPeriod;
    std::chrono::system_clock::duration max_age = kMaxAge;
    std::uint64_t size_cap = kSizeCap;
    const platform::runtime::Clock* clock = nullptr;                  // the steady clock when null
    std::function<std::chrono::system_clock::time_point()> wall_now;  // system_clock::now
};
// The defaults, with the pass period taken from QELVOR_TEST_SPOOL_PERIOD_MS when that holds a
// positive number of milliseconds (end-to-end tests only).
UploaderSettings default_uploader_settings();

// Spawns the uploader task (body `run`) and lets go of it. Call from inside the runtime.
void start_spool_uploader();
void start_spool_uploader(UploaderSettings settings);

boost::asio::awaitable<void> run(UploaderSettings settings);

// One retention pass: items older than the age cap, then the oldest while the spool holds more
// than the size cap.
boost::asio::awaitable<platform::Result<void>> enforce_caps(std::filesystem::path root);
boost::asio::awaitable<platform::Result<void>> enforce_caps(std::filesystem::path root,
                                                            UploaderSettings settings);
// One upload pass over the side records, oldest first; ends at the first upload that may
// succeed later. An item the backend refuses (a 4xx) is set aside as "{uuid}.rejected" and put
// back once it has been set aside for 5, 20 or 60 minutes (on the wall clock; the set-aside
// record's modification time is the moment it was set aside), at most 3 times
// ("{uuid}.rejected.N" after the N-th); then it stays set aside until the caps remove it. While
// it waits it is also tried once in each later pass after another item's upload succeeded, which
// leaves its count and its wait alone when it is refused again. An item delivered, or
// refused and not set aside, is never sent again by this process, even when its files cannot be
// removed or renamed (warned once); a side record that cannot be read is warned once.
boost::asio::awaitable<platform::Result<void>> drain(std::filesystem::path root);
boost::asio::awaitable<platform::Result<void>> drain(std::filesystem::path root,
                                                     UploaderSettings settings);

// Deletes one retention entry, its side record and (for a data file) the item's depth files.
void remove_item(const std::filesystem::path& data, const std::filesystem::path& side_record);

}  // namespace event::publishers::camera::spool
