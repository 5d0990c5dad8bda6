#pragma once
// Levelled logger: "[<UTC RFC 3339> <LEVEL> <target>] message" on standard error.
// Filter from QELVOR_LOG ("info,mqtt::manager=debug,telvik=trace"; longest target prefix wins),
// colour from QELVOR_LOG_STYLE (auto, always, never).
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);

// Parses a filter such as "info,mqtt::manager=debug"; unknown pieces are ignored.
// Installs it as the process-wide filter together with the colour style.
void init(std::string_view filter, std::string_view style);
// Reads QELVOR_LOG (default "info") and QELVOR_LOG_STYLE.
void init_from_env();

bool enabled(Level level, std::string_view target);
// Queues the line for the writer thread. An error line is on standard error (after every line
// before it) when the call returns, unless standard error has taken nothing for 5 s. A fatal
// signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or std::terminate writes what is queued
// before the process ends; the handlers that were there before take the signal afterwards.
void write(Level level, std::string_view target, std::string_view message);

// Peer-supplied text reaches log lines, so every control character of a message is written as an
// escape ("\n", "\t", "\x1b", "\u{009b}"): one call, one line, no terminal sequences.
std::string escape_controls(std::string_view text);

// Longest part of a peer-supplied text (payloads, command results) that is logged.
inline constexpr std::size_t kClipLimit = 4096;
// The text itself when it fits; otherwise its first `limit` bytes (cut at a UTF-8 character
// boundary) followed by "... (N bytes in total)".
std::string clip(std::string_view text, std::size_t limit = kClipLimit);

// Formats one line without writing it (tests and the sink use it); the message is escaped.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);

// Returns once every line logged before the call is on standard error (or after 5 s when
// standard error takes nothing). Lines are written by a thread of their own, so whatever else
// is written to standard error goes after a flush. Also done at exit.
void flush();

// --- secrets kept out by their value ----------------------------------------------------------
// A registered value is shown as "***" in every log line and in every text passed to scrub(),
// whatever produced the text; so is its JSON-escaped form.
//
// Values shorter than this are never registered: they are masked where they stand (the payload
// masker, the readers' errors), not by value. A value of one to three bytes ("1", "pw", "on")
// occurs by chance in ordinary text ("http", a column number, "pwd"), so replacing it would
// garble lines while hiding nothing that could not be guessed.
inline constexpr std::size_t kMinScrubbedSecret = 4;

// The agent's own secrets (its token, its passwords, the userinfo of its URLs), kept for the
// life of the process; holds_own_secret() tells the child environment which values to leave out.
void register_secret(std::string_view value);
bool holds_own_secret(std::string_view text);

// One command's secrets, registered while the scope lives. The same value may be held by
// several scopes at once (a command and the intake that received it).
class SecretScope {
  public:
    SecretScope() = default;
    explicit SecretScope(std::vector<std::string> values);
    ~SecretScope();
    SecretScope(SecretScope&& other) noexcept;
    SecretScope& operator=(SecretScope&& other) noexcept;
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

  private:
    void release();
    std::vector<std::string> values_;
};

// The text with every registered value replaced by "***", longest first.
std::string scrub(std::string_view text);

// Tests capture the output instead of standard error; nullptr restores standard error.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

}  // namespace platform::log

// The message is only formatted when the level is enabled for the target.
#define QLOG(level, target, ...)                                                   \
    do {                                                                           \
        if (::platform::log::enabled((level), (target)))                           \
            ::platform::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define LOG_ERROR(target, ...) QLOG(::platform::log::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QLOG(::platform::log::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QLOG(::platform::log::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QLOG(::platform::log::Level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QLOG(::platform::log::Level::trace, target, __VA_ARGS__)
