#include "platform/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/text/ascii.hpp"

namespace platform::log {
namespace {

struct Directive {
    std::string target;  // empty: the default
    Level level;
};

struct State {
    std::shared_mutex mutex;
    std::vector<Directive> directives{{"", Level::info}};
    Level max_level = Level::info;
    bool colour = false;
    std::atomic<Sink> sink{nullptr};
};

State& state() {
    static State s;
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool parse_level(std::string_view text, Level& out) {
    const std::string l = lower(text);
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
    for (auto [name, level] : names) {
        if (l == name) {
            out = level;
            return true;
        }
    }
    return false;
}

std::string_view trim(std::string_view s) {
    return text::ascii::trim(s, text::ascii::kBlanks);
}

std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    bool have_default = false;
    while (true) {
        const auto comma = filter.find(',');
        std::string_view piece = trim(filter.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            Level level;
            if (eq == std::string_view::npos) {
                // A bare level sets the default; a bare name enables everything for it.
                if (parse_level(piece, level)) {
                    out.push_back({"", level});
                    have_default = true;
                } else {
                    out.push_back({std::string(piece), Level::trace});
                }
            } else if (parse_level(trim(piece.substr(eq + 1)), level)) {
                out.push_back({std::string(trim(piece.substr(0, eq))), level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        filter.remove_prefix(comma + 1);
    }
    // Nothing usable: errors only. Named targets without a default: everything else off.
    if (out.empty()) {
        out.push_back({"", Level::error});
    } else if (!have_default) {
        out.push_back({"", Level::off});
    }
    return out;
}

const char* colour_of(Level level) {
    switch (level) {
        case Level::error:
            return "\x1b[31m";
        case Level::warn:
            return "\x1b[33m";
        case Level::info:
            return "\x1b[32m";
        case Level::debug:
            return "\x1b[34m";
        case Level::trace:
            return "\x1b[36m";
        default:
            return "";
    }
}

// Writes everything to standard error, however it is opened (a pipe, a file, non-blocking).
void write_fully(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        return;  // standard error is gone: the lines go with it
    }
}

// Lines reach standard error through one writer thread. A caller only appends its line, so no
// thread waits for a write(2) while it logs; callers include the MQTT library, which logs its
// trace lines while holding its own locks, and at debug level there are tens of thousands of
// them a second. Lines keep the order in which they were appended. When the writer falls
// behind by kMaxPending bytes, callers wait for it, as they would for a slow standard error.
class Output {
  public:
    void append(std::string_view line) {
        std::unique_lock lock(mutex_);
        if (!start_writer()) {
            lock.unlock();
            write_fully(line);
            return;
        }
        room_.wait(lock, [this] { return pending_.size() < kMaxPending; });
        pending_ += line;
        ++appended_;
        if (!writing_)
            wake_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        if (!started_)
            return;
        const std::uint64_t target = appended_;
        // Bounded: a standard error that nobody reads must not hold up the exit for ever.
        written_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target; });
    }

  private:
    static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;

    bool start_writer() {
        if (started_ || failed_)
            return started_;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
            std::atexit([] { output().flush(); });
        } catch (const std::system_error&) {
            failed_ = true;  // no thread to spare: every line is written by its caller
        }
        return started_;
    }

    void run() {
        std::string batch;
        for (;;) {
            std::uint64_t upto;
            {
                std::unique_lock lock(mutex_);
                writing_ = false;
                wake_.wait(lock, [this] { return !pending_.empty(); });
                batch.swap(pending_);
                upto = appended_;
                writing_ = true;
            }
            room_.notify_all();
            write_fully(batch);
            batch.clear();
            if (batch.capacity() > kMaxPending)
                batch.shrink_to_fit();
            {
                std::lock_guard lock(mutex_);
                written_ = upto;
            }
            written_cv_.notify_all();
        }
    }

  public:
    static Output& output() {
        static auto* o = new Output();  // outlives every thread that logs
        return *o;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_, room_, written_cv_;
    std::string pending_;
    std::uint64_t appended_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;
    bool started_ = false;
    bool failed_ = false;
};

bool is_c1_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool needs_escape(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || is_c1_at(s, i))
            return true;
    }
    return false;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    if (!needs_escape(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (is_c1_at(text, i)) {
            out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string clip(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t cut = limit;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}... ({} bytes in total)", text.substr(0, cut), text.size());
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        default:
            return "OFF";
    }
}

void init(std::string_view filter, std::string_view style) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.directives = parse_filter(filter);
    s.max_level = Level::off;
    for (const auto& d : s.directives)
        s.max_level = std::max(s.max_level, d.level);
    const std::string st = lower(style);
    if (st == "always") {
        s.colour = true;
    } else if (st == "never") {
        s.colour = false;
    } else {
        s.colour = ::isatty(STDERR_FILENO) == 1;
    }
}

void init_from_env() {
    const char* filter = std::getenv("QELVOR_LOG");
    const char* style = std::getenv("QELVOR_LOG_STYLE");
    init(filter ? filter : "info", style ? style : "auto");
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    if (level > s.max_level || level == Level::off)
        return false;
    // Longest matching target prefix wins; the empty target is the default.
    const Directive* best = nullptr;
    for (const auto& d : s.directives) {
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    return best && level <= best->level;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string_view name = level_name(level);
    const std::string text = escape_controls(message);
    if (colour) {
        return fmt::format("[{} {}{:<5}\x1b[0m {}] {}\n", ts, colour_of(level), name, target, text);
    }
    return fmt::format("[{} {:<5} {}] {}\n", ts, name, target, text);
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    bool colour;
    {
        std::shared_lock lock(s.mutex);
        colour = s.colour;
    }
    const std::string line = format_line(level, target, message, colour);
    if (Sink sink = s.sink.load()) {
        sink(line);
        return;
    }
    Output::output().append(line);
}

void flush() {
    Output::output().flush();
}

void set_sink(Sink sink) {
    state().sink.store(sink);
}

}  // namespace platform::log
