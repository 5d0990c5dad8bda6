#include "platform/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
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
//
// What is queued is what explains a crash, so an error line is on standard error before its
// call returns, and a fatal signal or std::terminate writes out the queue (crash_flush) before
// the process ends.
class Output {
  public:
    void append(std::string_view line, bool wait_written) {
        if (crashed()) {
            // After what is queued: the crash holds the queue until the process ends.
            wait_crash_flushed();
            write_fully(line);
            return;
        }
        std::unique_lock lock(mutex_);
        if (!start_writer()) {
            lock.unlock();
            write_fully(line);
            return;
        }
        room_.wait(lock, [this] { return pending_.size() < kMaxPending; });
        pending_ += line;
        const std::uint64_t mine = ++appended_;
        if (!writing_)
            wake_.notify_one();
        // A standard error that takes nothing holds up one error line, not every one after it.
        if (wait_written && !stalled_)
            wait_written_locked(lock, mine);
    }

    void flush() {
        if (crashed())
            return wait_crash_flushed();
        std::unique_lock lock(mutex_);
        if (started_)
            wait_written_locked(lock, appended_);
    }

    // From a fatal signal or std::terminate, on whichever thread crashed: that thread may hold
    // the queue's lock or be the writer itself, and other threads go on running until the
    // process ends. Only async-signal-safe calls; nothing here waits without a bound.
    void crash_flush() noexcept {
        // A child between fork and exec holds a copy of its parent's queue: not its lines.
        if (::getpid() != writer_pid_.load())
            return;
        int expected = kNoCrash;
        if (!crash_.compare_exchange_strong(expected, kFlushing))
            return wait_crash_flushed();  // the process must not end under another flush
        const auto start = monotonic_ms();
        // The queue's lock is held only for an append or a swap, unless the crashed thread
        // holds it: then only what the writer holds can be written.
        bool queue = false;
        while (!(queue = mutex_.try_lock()) && monotonic_ms() - start < kLockPatience.count())
            pause_ms(1);
        // The writer holds standard error only during one write(2) at a time.
        int free = kFree;
        bool out = false;
        while (!(out = out_owner_.compare_exchange_strong(free, kCrash)) &&
               monotonic_ms() - start < kCrashPatience.count()) {
            free = kFree;
            pause_ms(1);
        }
        if (out) {
            // From here on the writer stops at its next write; nothing else writes the queue.
            write_on_crash({out_.data + out_.done, out_.size - out_.done});
            if (queue)
                write_on_crash(pending_);
        }
        // The queue's lock stays held: lines logged from now on wait for the end.
        crash_.store(kFlushed);
    }

    bool crashed() const { return crash_.load() != kNoCrash; }

  private:
    static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;
    static constexpr std::size_t kWriteSlice = 64 * 1024;
    // Bounded: a standard error that nobody reads must not hold up the caller for ever.
    static constexpr std::chrono::seconds kWritePatience{5};
    static constexpr std::chrono::milliseconds kLockPatience{200};
    // How long a crash waits for standard error to take more.
    static constexpr std::chrono::milliseconds kCrashPatience{2000};
    enum { kFree, kWriter, kCrash };
    enum { kNoCrash, kFlushing, kFlushed };

    void wait_crash_flushed() const {
        const auto until = monotonic_ms() + kCrashPatience.count();
        while (crash_.load() == kFlushing && monotonic_ms() < until)
            pause_ms(1);
    }

    void wait_written_locked(std::unique_lock<std::mutex>& lock, std::uint64_t target) {
        if (crashed())
            return;
        if (!written_cv_.wait_for(lock, kWritePatience, [&] { return written_ >= target; }))
            stalled_ = true;
    }

    bool start_writer() {
        if (started_ || failed_)
            return started_;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
            writer_pid_.store(::getpid());
            std::atexit([] { output().flush(); });
            install_crash_handlers();
        } catch (const std::system_error&) {
            failed_ = true;  // no thread to spare: every line is written by its caller
        }
        return started_;
    }

    // Standard error for one write(2), or the part of the batch in hand; once a crash holds it,
    // the writer stops for good (the crash reads the batch it leaves).
    void own_output() {
        for (int free = kFree; !out_owner_.compare_exchange_weak(free, kWriter); free = kFree) {
            if (free == kCrash) {
                for (;;)
                    ::pause();
            }
        }
    }
    void release_output() { out_owner_.store(kFree); }

    // write_fully for the writer: the batch in hand stays readable by a crash until it is
    // written.
    void write_batch() {
        for (;;) {
            own_output();
            if (out_.done == out_.size) {
                out_ = {};
                release_output();
                return;
            }
            // In slices, so that a crash can take over between them.
            const ssize_t n = ::write(STDERR_FILENO, out_.data + out_.done,
                                      std::min(out_.size - out_.done, kWriteSlice));
            const int error = errno;
            if (n > 0)
                out_.done += static_cast<std::size_t>(n);
            release_output();
            if (n > 0 || (n < 0 && error == EINTR))
                continue;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                pollfd p{STDERR_FILENO, POLLOUT, 0};
                (void)::poll(&p, 1, 100);
                continue;
            }
            own_output();  // standard error is gone: the lines go with it
            out_ = {};
            release_output();
            return;
        }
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
                // Taken from the queue and handed to a crash in one step.
                own_output();
                out_ = {batch.data(), batch.size(), 0};
                release_output();
            }
            room_.notify_all();
            write_batch();
            batch.clear();
            if (batch.capacity() > kMaxPending)
                batch.shrink_to_fit();
            {
                std::lock_guard lock(mutex_);
                written_ = upto;
                stalled_ = false;
            }
            written_cv_.notify_all();
        }
    }

    static std::int64_t monotonic_ms() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
    static void pause_ms(long ms) {
        timespec t{0, ms * 1000000};
        ::nanosleep(&t, nullptr);
    }

    // Writes on whatever standard error is (a blocking pipe nobody reads included) and gives up
    // once it has taken nothing for kCrashPatience.
    static void write_on_crash(std::string_view data) {
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK))
            (void)::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        auto last_progress = monotonic_ms();
        while (!data.empty()) {
            const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                last_progress = monotonic_ms();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const auto waited = monotonic_ms() - last_progress;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                waited < kCrashPatience.count()) {
                pollfd p{STDERR_FILENO, POLLOUT, 0};
                (void)::poll(&p, 1, static_cast<int>(kCrashPatience.count() - waited));
                continue;
            }
            break;
        }
        // Shared with whoever else writes there (the shell's terminal, a parent's pipe).
        if (flags >= 0 && !(flags & O_NONBLOCK))
            (void)::fcntl(STDERR_FILENO, F_SETFL, flags);
    }

    static void install_crash_handlers();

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
    bool stalled_ = false;
    // The part of a batch being written; changed only by whoever owns standard error.
    struct InFlight {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
    } out_;
    std::atomic<int> out_owner_{kFree};
    std::atomic<int> crash_{kNoCrash};
    std::atomic<pid_t> writer_pid_{0};
};

static_assert(std::atomic<int>::is_always_lock_free);

// Fatal signals that a crash raises. SIGTERM and SIGINT keep their own handling.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[std::size(kFatalSignals)];
std::terminate_handler previous_terminate = nullptr;

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    Output::output().crash_flush();
    // What was there before (the default action, or a handler such as the sanitizers') takes
    // the signal: a fault meets it when its instruction runs again, a sent signal is sent again.
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig)
            (void)::sigaction(sig, &previous_actions[i], nullptr);
    }
    if (info == nullptr || info->si_code <= 0)
        (void)::raise(sig);
    errno = saved;
}

[[noreturn]] void on_terminate() {
    Output::output().crash_flush();
    if (previous_terminate)
        previous_terminate();
    std::abort();
}

void Output::install_crash_handlers() {
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction now {};
        if (::sigaction(kFatalSignals[i], nullptr, &now) != 0 ||
            (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN))
            continue;
        previous_actions[i] = now;
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(kFatalSignals[i], &action, nullptr);
    }
    previous_terminate = std::set_terminate(on_terminate);
}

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

namespace {

// Registered values with their JSON-escaped forms, longest first; rebuilt on each change so
// that a line takes only a reference under the lock.
struct Secrets {
    std::mutex mutex;
    std::vector<std::string> own;
    std::map<std::string, std::size_t> scoped;  // value -> scopes holding it
    std::shared_ptr<const std::vector<std::string>> all =
        std::make_shared<const std::vector<std::string>>();
    std::atomic<bool> any{false};
};

Secrets& secrets() {
    static Secrets* s = new Secrets();  // outlives every thread that logs
    return *s;
}

std::string json_escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

// Called with the lock held.
void rebuild(Secrets& s) {
    std::vector<std::string> all;
    const auto add = [&](const std::string& v) {
        all.push_back(v);
        if (std::string e = json_escaped(v); e != v)
            all.push_back(std::move(e));
        if (std::string e = escape_controls(v); e != v)
            all.push_back(std::move(e));
    };
    for (const auto& v : s.own)
        add(v);
    for (const auto& [v, n] : s.scoped)
        add(v);
    std::sort(all.begin(), all.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    s.any.store(!all.empty());
    s.all = std::make_shared<const std::vector<std::string>>(std::move(all));
}

constexpr std::size_t kMaxOwnSecrets = 64;

bool scrubbed_by_value(std::string_view value) {
    return value.size() >= kMinScrubbedSecret;
}

}  // namespace

void register_secret(std::string_view value) {
    if (!scrubbed_by_value(value))
        return;
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    if (std::find(s.own.begin(), s.own.end(), value) != s.own.end())
        return;
    // A refreshed token is registered anew each time: the oldest ones, long replaced, go.
    if (s.own.size() >= kMaxOwnSecrets)
        s.own.erase(s.own.begin());
    s.own.emplace_back(value);
    rebuild(s);
}

bool holds_own_secret(std::string_view text) {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.own.begin(), s.own.end(), [&](const std::string& v) {
        return text.find(v) != std::string_view::npos;
    });
}

SecretScope::SecretScope(std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return !scrubbed_by_value(v); });
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty())
        return;
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (const auto& v : values)
        ++s.scoped[v];
    rebuild(s);
    values_ = std::move(values);
}

SecretScope::~SecretScope() {
    release();
}

SecretScope::SecretScope(SecretScope&& other) noexcept : values_(std::move(other.values_)) {
    other.values_.clear();
}

SecretScope& SecretScope::operator=(SecretScope&& other) noexcept {
    if (this != &other) {
        release();
        values_ = std::move(other.values_);
        other.values_.clear();
    }
    return *this;
}

void SecretScope::release() {
    if (values_.empty())
        return;
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (const auto& v : values_) {
        auto it = s.scoped.find(v);
        if (it != s.scoped.end() && --it->second == 0)
            s.scoped.erase(it);
    }
    rebuild(s);
    values_.clear();
}

std::string scrub(std::string_view text) {
    auto& s = secrets();
    if (!s.any.load())
        return std::string(text);
    std::shared_ptr<const std::vector<std::string>> all;
    {
        std::lock_guard lock(s.mutex);
        all = s.all;
    }
    std::string out(text);
    for (const auto& v : *all) {
        std::size_t at = out.find(v);
        while (at != std::string::npos) {
            out.replace(at, v.size(), "***");
            at = out.find(v, at + 3);
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    bool colour;
    {
        std::shared_lock lock(s.mutex);
        colour = s.colour;
    }
    const std::string line = format_line(level, target, scrub(message), colour);
    if (Sink sink = s.sink.load()) {
        sink(line);
        return;
    }
    Output::output().append(line, level == Level::error);
}

void flush() {
    Output::output().flush();
}

void set_sink(Sink sink) {
    state().sink.store(sink);
}

}  // namespace platform::log
