// The spool uploader: every pass keeps the spool within its caps, then uploads what the side
// records name and deletes each delivered item.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env.hpp"
#include "event/publishers/camera/spool.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/utf8.hpp"

namespace event::publishers::camera::spool {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::os_error_text;
using platform::Result;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::size_t kMaxSideRecord = 64 * 1024;

// The text after the last "." of the name when that dot is not its first character.
std::optional<std::string_view> extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

bool is_side_record(std::string_view name) {
    const auto ext = extension(name);
    return ext && *ext == "json" && platform::text::is_valid_utf8(*ext);
}

std::string sibling_name(std::string_view name) {
    const auto ext = extension(name);
    if (!ext)
        return std::string(name) + ".json";
    return std::string(name.substr(0, name.size() - ext->size())) + "json";
}

SysTime mtime_of(const struct stat& st) {
    return SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

timespec timespec_of(SysTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return timespec{static_cast<time_t>(ns.count() / 1'000'000'000),
                    static_cast<long>(ns.count() % 1'000'000'000)};
}

SysTime wall_now(const UploaderSettings& settings) {
    return settings.wall_now ? settings.wall_now() : std::chrono::system_clock::now();
}

struct Listed {
    std::string name;
    struct stat st;
};

// Every entry of the directory but "." and "..", with its status (following links) where one can
// be had; `stat_ok` false otherwise.
struct Listing {
    std::vector<std::pair<Listed, bool>> entries;
};

Result<Listing> list_dir(const SpoolDir& dir) {
    platform::Fd dup(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
        const int err = errno;
        return platform::fail(fmt::format("{}: {}", dir.root().string(), os_error_text(err)));
    }
    DIR* d = ::fdopendir(dup.get());
    if (!d) {
        const int err = errno;
        return platform::fail(fmt::format("{}: {}", dir.root().string(), os_error_text(err)));
    }
    dup.release();  // the directory stream owns it now
    ::rewinddir(d);
    Listing out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0)
                return platform::fail(
                    fmt::format("reading {}: {}", dir.root().string(), os_error_text(err)));
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Listed item{std::string(name), {}};
        const bool ok = ::fstatat(dir.fd(), item.name.c_str(), &item.st, 0) == 0;
        out.entries.emplace_back(std::move(item), ok);
    }
}

struct RetentionEntry {
    fs::path path;
    fs::path side_record;
    std::uint64_t size;
    SysTime mtime;
};

Result<void> enforce_caps_blocking(const fs::path& root, const UploaderSettings& settings) {
    auto opened = SpoolDir::open(root);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return {};
    const SpoolDir& dir = **opened;
    auto listing = list_dir(dir);
    if (!listing)
        return std::unexpected(std::move(listing.error()));
    std::vector<RetentionEntry> entries;
    for (const auto& [item, stat_ok] : listing->entries) {
        if (is_side_record(item.name) || !stat_ok)
            continue;
        entries.push_back(
            RetentionEntry{dir.path_of(item.name), dir.path_of(sibling_name(item.name)),
                           static_cast<std::uint64_t>(item.st.st_size), mtime_of(item.st)});
    }

    const SysTime now = wall_now(settings);
    const auto aged = [&](const RetentionEntry& e) {
        const auto age = e.mtime > now ? SysTime::duration::zero() : now - e.mtime;
        return age > settings.max_age;
    };
    for (const auto& e : entries) {
        if (aged(e)) {
            LOG_WARN(kLogTarget, "spool: dropping aged item {}", e.path.string());
            remove_item(e.path, e.side_record);
        }
    }
    std::erase_if(entries, aged);

    std::uint64_t total = 0;
    for (const auto& e : entries)
        total += e.size;
    if (total <= settings.size_cap)
        return {};
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const RetentionEntry& a, const RetentionEntry& b) { return a.mtime < b.mtime; });
    for (const auto& e : entries) {
        if (total <= settings.size_cap)
            break;
        LOG_WARN(kLogTarget, "spool: over size cap, dropping {}", e.path.string());
        remove_item(e.path, e.side_record);
        total -= std::min(total, e.size);
    }
    return {};
}

// An item may be refused for a while (an outage answering 404, a backend that flaps) or for
// good: a refused item is set aside, so that it cannot hold up the others. It goes back once it
// has waited its time since it was set aside, at most kMaxPutBacks times; its record's name keeps
// that count across restarts: "{uuid}.rejected" when set aside the first time (as earlier
// versions named every set-aside record), "{uuid}.rejected.N" after its N-th put-back. Before its
// wait is over it is tried again once in each later pass in which another item went through; a
// refusal then leaves its count and its wait as they were, so a flapping backend cannot use up
// its put-backs faster than the waits run.
constexpr int kMaxPutBacks = 3;
constexpr std::string_view kSetAside = ".rejected";

// The wait grows from minutes toward an hour, so that the three put-backs outlast an outage of
// nearly an hour and a half even when nothing else is captured meanwhile.
constexpr std::chrono::minutes kFirstPutBackWait{5};
constexpr std::chrono::minutes kLongestPutBackWait{60};

std::chrono::system_clock::duration put_back_wait(int put_backs) {
    std::chrono::system_clock::duration wait = kFirstPutBackWait;
    for (int i = 0; i < put_backs && wait < kLongestPutBackWait; ++i)
        wait *= 4;
    return std::min<std::chrono::system_clock::duration>(wait, kLongestPutBackWait);
}

std::string set_aside_name(std::string_view uuid, int put_backs) {
    if (put_backs == 0)
        return fmt::format("{}{}", uuid, kSetAside);
    return fmt::format("{}{}.{}", uuid, kSetAside, put_backs);
}

// How often a set-aside record was put back; none for any other name.
std::optional<int> put_backs_of(std::string_view name) {
    const auto at = name.rfind(kSetAside);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    const std::string_view rest = name.substr(at + kSetAside.size());
    if (rest.empty())
        return 0;
    if (rest.size() == 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '0' + kMaxPutBacks)
        return rest[1] - '0';
    return std::nullopt;
}

struct SideRecord {
    std::string name;
    SysTime mtime;
    std::optional<int> put_backs;  // set for a set-aside record
};

// A set-aside record goes back on its own once it has waited its time since it was set aside
// (its modification time), or at once when the clock was set back behind it. Records set aside
// by earlier versions carry their capture's time.
bool put_back_due(const SideRecord& r, SysTime now) {
    return r.mtime > now || now - r.mtime >= put_back_wait(*r.put_backs);
}

struct Records {
    std::vector<SideRecord> queued;     // side records
    std::vector<SideRecord> set_aside;  // set-aside records
};

// The side records and the set-aside records of the directory, each oldest first (equal times in
// listing order); none when the directory is missing.
Result<std::optional<Records>> collect_side_records(const fs::path& root) {
    auto opened = SpoolDir::open(root);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return std::optional<Records>();
    auto listing = list_dir(**opened);
    if (!listing)
        return std::unexpected(std::move(listing.error()));
    Records out;
    for (const auto& [item, stat_ok] : listing->entries) {
        const SysTime mtime = stat_ok ? mtime_of(item.st) : SysTime();
        if (is_side_record(item.name))
            out.queued.push_back(SideRecord{item.name, mtime, std::nullopt});
        else if (auto n = put_backs_of(item.name))
            out.set_aside.push_back(SideRecord{item.name, mtime, n});
    }
    const auto oldest_first = [](const SideRecord& a, const SideRecord& b) {
        return a.mtime < b.mtime;
    };
    std::stable_sort(out.queued.begin(), out.queued.end(), oldest_first);
    std::stable_sort(out.set_aside.begin(), out.set_aside.end(), oldest_first);
    return std::optional<Records>(std::move(out));
}

// What the drain does with one side record.
struct Item {
    enum class Step { skip, unreadable, bad_meta, no_data, upload } step = Step::skip;
    std::string bad_meta_reason;
    platform::Error read_error;
    SpoolMeta meta;
    fs::path side_record;
    fs::path data;
    std::optional<fs::path> depth;
    ino_t inode = 0;  // of the side record
};

// The error's errno in `err`.
Result<std::string> read_small(int dirfd, const std::string& name, ino_t& inode, int& err) {
    const platform::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        err = errno;
        return platform::fail(os_error_text(err));
    }
    struct stat st;
    inode = ::fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            err = errno;
            if (err == EINTR)
                continue;
            return platform::fail(os_error_text(err));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxSideRecord)
            break;
    }
    return text;
}

bool exists_at(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

Item inspect(const fs::path& root, const std::string& name) {
    Item item;
    item.side_record = root / name;
    auto opened = SpoolDir::open(root);
    if (!opened || !*opened)
        return item;
    int err = 0;
    auto text = read_small((*opened)->fd(), name, item.inode, err);
    if (!text) {
        // A record gone since the listing was taken up by someone else: nothing to say.
        if (err != ENOENT) {
            item.step = Item::Step::unreadable;
            item.read_error = std::move(text.error());
        }
        return item;
    }
    if (text->size() > kMaxSideRecord) {
        item.step = Item::Step::bad_meta;
        item.bad_meta_reason = fmt::format("larger than {} bytes", kMaxSideRecord);
        return item;
    }
    auto meta = read_meta(*text);
    if (!meta) {
        item.step = Item::Step::bad_meta;
        item.bad_meta_reason = meta.error().display();
        return item;
    }
    if (auto ok = check_meta(*meta); !ok) {
        item.step = Item::Step::bad_meta;
        item.bad_meta_reason = ok.error().alternate();
        return item;
    }
    item.meta = std::move(*meta);
    item.data = data_path_for(root, item.meta);
    if (!exists_at(item.data)) {
        item.step = Item::Step::no_data;
        return item;
    }
    if (item.meta.depth_ext) {
        fs::path depth = root / fmt::format("{}.{}", item.meta.uuid, *item.meta.depth_ext);
        if (exists_at(depth))
            item.depth = std::move(depth);
    }
    item.step = Item::Step::upload;
    return item;
}

void unlink_quietly(const fs::path& p) {
    ::unlink(p.c_str());
}

// Deletes a delivered item's files; the first failure other than a file already gone, and
// whether the side record is still there.
struct Removal {
    std::optional<platform::Error> error;
    bool record_left = false;
};

Removal remove_delivered(const Item& item) {
    Removal out;
    const auto remove = [&out](const fs::path& p) {
        if (::unlink(p.c_str()) == 0)
            return true;
        const int err = errno;
        if (err == ENOENT)
            return true;
        if (!out.error)
            out.error = platform::os_error(p.string(), err);
        return false;
    };
    remove(item.data);
    out.record_left = !remove(item.side_record);
    if (item.depth)
        remove(*item.depth);
    return out;
}

// What this process keeps of records the file system would not let it act on (a read-only
// spool): an item delivered whose side record could not be deleted, or refused whose record
// could not be set aside, is never sent again, and the deletion or the set-aside is retried
// quietly on later passes; a record that cannot be read is warned once. Keyed by the spool
// directory, then the record's name with its inode, so that a new record under the same name is
// still sent. Holds only records still listed.
class Remembered {
  public:
    enum class What { delivered, refused, unreadable };
    struct Entry {
        What what;
        ino_t inode;
        std::string aside_name;  // where a refused record goes
    };

    // The entry of a record that can be read (as `inode`); a record that could not be read
    // before and can now is forgotten.
    std::optional<Entry> find(const fs::path& root, const std::string& name, ino_t inode) {
        std::lock_guard lock(mutex_);
        const auto dir = items_.find(root.string());
        if (dir == items_.end())
            return std::nullopt;
        const auto it = dir->second.find(name);
        if (it == dir->second.end())
            return std::nullopt;
        if (it->second.what == What::unreadable) {
            dir->second.erase(it);
            return std::nullopt;
        }
        if (it->second.inode != inode)
            return std::nullopt;
        return it->second;
    }
    // False when the record was already known as unreadable.
    bool first_unreadable(const fs::path& root, const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& entries = items_[root.string()];
        const auto it = entries.find(name);
        if (it != entries.end() && it->second.what == What::unreadable)
            return false;
        entries.insert_or_assign(name, Entry{What::unreadable, 0, {}});
        return true;
    }
    void add(const fs::path& root, const std::string& name, Entry entry) {
        std::lock_guard lock(mutex_);
        items_[root.string()].insert_or_assign(name, std::move(entry));
    }
    void forget(const fs::path& root, const std::string& name) {
        std::lock_guard lock(mutex_);
        if (const auto dir = items_.find(root.string()); dir != items_.end())
            dir->second.erase(name);
    }
    void keep_only(const fs::path& root, const Records& listed) {
        std::lock_guard lock(mutex_);
        const auto dir = items_.find(root.string());
        if (dir == items_.end())
            return;
        std::erase_if(dir->second, [&](const auto& entry) {
            const auto named = [&](const SideRecord& r) { return r.name == entry.first; };
            return std::ranges::none_of(listed.queued, named) &&
                   std::ranges::none_of(listed.set_aside, named);
        });
        if (dir->second.empty())
            items_.erase(dir);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> items_;
};

Remembered& remembered() {
    static Remembered memory;
    return memory;
}

// Sets a refused record aside: its modification time becomes the moment `at`, from which its
// wait counts (across restarts too), and it is renamed; when either fails it stays queued. It is
// set aside once the rename is done: a directory flush that failed after it can only bring the
// old name back after a power cut, and the item is then refused again.
Result<void> set_aside_record(const fs::path& from, const fs::path& to, SysTime at) {
    platform::Fd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        return platform::fail(fmt::format("{}: {}", from.string(), os_error_text(err)));
    }
    const timespec times[2] = {timespec_of(at), timespec_of(at)};
    Result<void> moved;
    if (::futimens(fd.get(), times) == 0) {
        moved = platform::file::rename_synced(fd.get(), AT_FDCWD, from, AT_FDCWD, to);
    } else {
        const int err = errno;
        moved = platform::fail(
            fmt::format("set the time of {}: {}", from.string(), os_error_text(err)));
    }
    fd.reset();
    if (!moved && !exists_at(from) && exists_at(to))
        return {};
    return moved;
}

// Answers that set an item aside: every 4xx but 401 (token refreshed meanwhile), 408 and 429,
// which leave the item queued for the next pass.
bool refused(const platform::Error& error) {
    const auto status = uploader::refused_status(error);
    return status && *status >= 400 && *status < 500 && *status != 401 && *status != 408 &&
           *status != 429;
}

asio::awaitable<Result<std::uint16_t>> upload(const Item& item) {
    std::optional<fs::path> media = item.data;
    std::optional<fs::path> depth = item.depth;
    std::optional<std::string> no_error;
    const std::string status = "completed";
    if (item.meta.kind == "snapshot")
        co_return co_await uploader::upload_snapshot(media, depth, item.meta.uuid,
                                                     item.meta.device_id, status, no_error,
                                                     item.meta.camera_uuid);
    co_return co_await uploader::upload_recording(media, depth, item.meta.uuid, item.meta.device_id,
                                                  status, no_error, item.meta.camera_uuid,
                                                  item.meta.duration_seconds);
}

}  // namespace

void remove_item(const fs::path& data, const fs::path& side_record) {
    unlink_quietly(data);
    unlink_quietly(side_record);
    const std::string name = data.filename().string();
    if (!platform::text::is_valid_utf8(name) || !data.has_parent_path())
        return;
    if (name.find(".depth.") != std::string::npos)
        return;
    const std::string stem = name.substr(0, name.find('.'));
    const fs::path dir = data.parent_path();
    unlink_quietly(dir / (stem + ".depth.png"));
    unlink_quietly(dir / (stem + ".depth.tar"));
}

UploaderSettings default_uploader_settings() {
    UploaderSettings settings;
    if (auto ms = config::env::positive("QELVOR_TEST_SPOOL_PERIOD_MS", 3'600'000))
        settings.period = std::chrono::milliseconds(*ms);
    return settings;
}

asio::awaitable<Result<void>> enforce_caps(fs::path root, UploaderSettings settings) {
    auto job = [root = std::move(root), settings = std::move(settings)] {
        return enforce_caps_blocking(root, settings);
    };
    co_return co_await platform::runtime::blocking(job);
}

asio::awaitable<Result<void>> enforce_caps(fs::path root) {
    UploaderSettings settings;
    co_return co_await enforce_caps(std::move(root), settings);
}

asio::awaitable<Result<void>> drain(fs::path root, UploaderSettings settings) {
    auto collect = [root] { return collect_side_records(root); };
    auto collected = co_await platform::runtime::blocking(collect);
    if (!collected)
        co_return std::unexpected(std::move(collected.error()));
    if (!*collected)
        co_return Result<void>();
    const Records& records = **collected;
    remembered().keep_only(root, records);
    std::deque<SideRecord> queue(records.queued.begin(), records.queued.end());
    // Set-aside records that have waited their time go back after the queued ones; the others
    // are tried again after the pass's first successful upload. Items refused in this pass wait
    // for a later one.
    const SysTime now = wall_now(settings);
    std::vector<SideRecord> waiting;
    for (const SideRecord& r : records.set_aside) {
        if (*r.put_backs >= kMaxPutBacks)
            continue;
        if (put_back_due(r, now))
            queue.push_back(r);
        else
            waiting.push_back(r);
    }

    while (!queue.empty()) {
        const SideRecord side = std::move(queue.front());
        queue.pop_front();
        auto look = [&root, name = side.name] { return inspect(root, name); };
        const Item item = co_await platform::runtime::blocking(look);
        if (item.step == Item::Step::unreadable) {
            if (remembered().first_unreadable(root, side.name))
                LOG_WARN(kLogTarget, "spool: cannot read {}: {:#}", item.side_record.string(),
                         item.read_error);
            continue;
        }
        if (item.step == Item::Step::skip)
            continue;
        if (const auto known = remembered().find(root, side.name, item.inode)) {
            if (known->what == Remembered::What::delivered) {
                auto retry = [&item] { return remove_delivered(item); };
                const Removal again = co_await platform::runtime::blocking(retry);
                if (!again.record_left)
                    remembered().forget(root, side.name);
            } else {
                auto retry = [&item, &settings, aside = root / known->aside_name] {
                    return set_aside_record(item.side_record, aside, wall_now(settings));
                };
                const Result<void> moved = co_await platform::runtime::blocking(retry);
                if (moved)
                    remembered().forget(root, side.name);
            }
            continue;
        }
        switch (item.step) {
            case Item::Step::skip:
            case Item::Step::unreadable:
                continue;
            case Item::Step::bad_meta: {
                LOG_WARN(kLogTarget, "spool: bad meta {}: {}; dropping", item.side_record.string(),
                         item.bad_meta_reason);
                auto drop = [&item] { unlink_quietly(item.side_record); };
                co_await platform::runtime::blocking(drop);
                continue;
            }
            case Item::Step::no_data: {
                auto drop = [&item] { unlink_quietly(item.side_record); };
                co_await platform::runtime::blocking(drop);
                continue;
            }
            case Item::Step::upload:
                break;
        }
        bool uploaded = false;
        if (item.meta.kind != "snapshot" && item.meta.kind != "recording") {
            LOG_WARN(kLogTarget, "spool: unknown kind {}; dropping {}", item.meta.kind,
                     item.meta.uuid);
        } else {
            auto sent = co_await upload(item);
            if (!sent && refused(sent.error()) && side.put_backs && !put_back_due(side, now)) {
                LOG_DEBUG(kLogTarget, "spool: upload refused again for {}; still set aside: {:#}",
                          item.meta.uuid, sent.error());
                continue;
            }
            if (!sent && refused(sent.error())) {
                const int put_backs = side.put_backs ? *side.put_backs + 1 : 0;
                const std::string aside_name = set_aside_name(item.meta.uuid, put_backs);
                auto set_aside = [&item, &settings, aside = root / aside_name] {
                    return set_aside_record(item.side_record, aside, wall_now(settings));
                };
                const Result<void> moved = co_await platform::runtime::blocking(set_aside);
                if (!moved) {
                    LOG_WARN(kLogTarget,
                             "spool: upload refused for {}: {:#}; cannot set it aside: {:#}",
                             item.meta.uuid, sent.error(), moved.error());
                    remembered().add(root, side.name,
                                     {Remembered::What::refused, item.inode, aside_name});
                    continue;
                }
                LOG_WARN(kLogTarget, "spool: upload refused for {}; set aside as {}: {:#}",
                         item.meta.uuid, (root / aside_name).string(), sent.error());
                continue;
            }
            if (!sent) {
                LOG_WARN(kLogTarget, "spool: upload failed for {}: {:#}", item.meta.uuid,
                         sent.error());
                co_return Result<void>();
            }
            uploaded = true;
        }
        auto done = [&item] { return remove_delivered(item); };
        const Removal removal = co_await platform::runtime::blocking(done);
        if (removal.error)
            LOG_WARN(kLogTarget, "spool: cannot remove delivered item {}: {:#}", item.meta.uuid,
                     *removal.error);
        if (removal.record_left)
            remembered().add(root, side.name, {Remembered::What::delivered, item.inode, {}});
        if (uploaded) {
            queue.insert(queue.end(), waiting.begin(), waiting.end());
            waiting.clear();
        }
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> drain(fs::path root) {
    UploaderSettings settings;
    co_return co_await drain(std::move(root), settings);
}

asio::awaitable<void> run(UploaderSettings settings) {
    const fs::path root = spool_root();
    LOG_INFO(kLogTarget, "upload spool drainer started at {}", root.string());
    const platform::runtime::Clock& clock =
        settings.clock ? *settings.clock : platform::runtime::steady_clock();
    auto interval = platform::runtime::Interval::create(
        settings.period, platform::runtime::MissedTick::burst, clock);
    if (!interval) {
        LOG_ERROR(kLogTarget, "spool uploader not started: {:#}", interval.error());
        co_return;
    }
    for (;;) {
        co_await interval->tick();
        if (auto capped = co_await enforce_caps(root, settings); !capped)
            LOG_WARN(kLogTarget, "spool cap enforcement failed: {:#}", capped.error());
        if (auto drained = co_await drain(root, settings); !drained)
            LOG_WARN(kLogTarget, "spool drain failed: {:#}", drained.error());
    }
}

void start_spool_uploader(UploaderSettings settings) {
    platform::runtime::spawn(run(std::move(settings)));
}

void start_spool_uploader() {
    start_spool_uploader(default_uploader_settings());
}

}  // namespace event::publishers::camera::spool
