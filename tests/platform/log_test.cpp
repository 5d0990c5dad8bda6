#include "platform/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::log::Level;

TEST(Log, LineFormat) {
    const std::string line =
        platform::log::format_line(Level::info, "mqtt::manager", "hello", false);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  mqtt::manager\] hello\n)")))
        << line;
    const std::string warn = platform::log::format_line(Level::warn, "x", "m", false);
    EXPECT_NE(warn.find("Z WARN  x] m"), std::string::npos);
    const std::string err = platform::log::format_line(Level::error, "x", "m", false);
    EXPECT_NE(err.find("Z ERROR x] m"), std::string::npos);
}

TEST(Log, FilterLongestPrefixWins) {
    platform::log::init("info,mqtt=warn,mqtt::manager=debug,telvik=trace", "never");
    struct Case {
        Level level;
        const char* target;
        bool on;
    };
    const Case cases[] = {
        {Level::info, "qelvor_client", true},    {Level::debug, "qelvor_client", false},
        {Level::debug, "mqtt::manager", true},   {Level::trace, "mqtt::manager", false},
        {Level::info, "mqtt::publisher", false}, {Level::warn, "mqtt::publisher", true},
        {Level::trace, "telvik::client", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::log::enabled(c.level, c.target), c.on) << c.target;

    platform::log::init("mqtt::manager=debug", "never");
    EXPECT_FALSE(platform::log::enabled(Level::error, "qelvor_client"));
    EXPECT_TRUE(platform::log::enabled(Level::debug, "mqtt::manager"));
    platform::log::init("", "never");
    EXPECT_TRUE(platform::log::enabled(Level::error, "x"));
    EXPECT_FALSE(platform::log::enabled(Level::warn, "x"));
    platform::log::init("info", "never");
}

}  // namespace

namespace {

TEST(Log, ControlCharactersAreEscapedSoOneMessageStaysOneLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, unchanged: \\n stays", "plain text, unchanged: \\n stays"},
        {"a\nb", "a\\nb"},
        {"x\r\n[2026-01-01T00:00:00Z INFO  qelvor_client] forged",
         "x\\r\\n[2026-01-01T00:00:00Z INFO  qelvor_client] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"csi \xc2\x9b"
         "2J and \xc2\x85 next line",
         "csi \\u{009b}2J and \\u{0085} next line"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::log::escape_controls(c.in), c.out) << c.in;
        const std::string line = platform::log::format_line(Level::info, "t", c.in, false);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_TRUE(line.ends_with("t] " + c.out + "\n")) << line;
    }
    const std::string coloured = platform::log::format_line(Level::warn, "t", "a\x1b[0m", true);
    EXPECT_TRUE(coloured.ends_with("t] a\\x1b[0m\n")) << coloured;
}

TEST(Log, ClipKeepsShortTextAndCutsLongTextAtACharacterBoundary) {
    EXPECT_EQ(platform::log::clip("short"), "short");
    const std::string exact(platform::log::kClipLimit, 'a');
    EXPECT_EQ(platform::log::clip(exact), exact);

    const std::string big(10 * 1024 * 1024, 'x');
    const std::string clipped = platform::log::clip(big);
    EXPECT_EQ(clipped, std::string(4096, 'x') + "... (10485760 bytes in total)");

    // "é" is two bytes: the cut falls inside the last one and backs off before it.
    const std::string accents = std::string(4095, 'a') + "\xc3\xa9" + "zz";
    EXPECT_EQ(platform::log::clip(accents), std::string(4095, 'a') + "... (4099 bytes in total)");
    EXPECT_EQ(platform::log::clip("abcdef", 3), "abc... (6 bytes in total)");
}

// Standard error on a pipe that nobody reads for a while (a stalled terminal, a full journal):
// logging threads go on, among them the MQTT library's, which logs while holding its locks.
// Every line still arrives whole and in order once the pipe is read.
TEST(Log, LoggingDoesNotWaitForStandardError) {
    platform::log::init("info", "never");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);

    constexpr int kLines = 3000;  // about 400 KB: several times what the pipe holds
    const std::string filler(100, 'x');
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i)
            LOG_INFO("log_test", "line {} {}", i, filler);
    });
    const bool went_on = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // Now read it all (which also frees a logger that waited).
    std::string text;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    });
    logging.wait();
    platform::log::flush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(went_on) << "logging waited for standard error";
    std::istringstream lines(text);
    int next = 0;
    for (std::string line; std::getline(lines, line); ++next) {
        const std::string want = " INFO  log_test] line " + std::to_string(next) + " " + filler;
        ASSERT_TRUE(line.ends_with(want)) << line;
    }
    EXPECT_EQ(next, kLines);
}

}  // namespace

namespace {

// A process logs, then crashes in one of the ways a process ends abnormally, while its standard
// error is a pipe whose reader lags (a busy journal): the writer is still at the lines when the
// crash comes. Its standard error holds every line it logged, in order, the last one included.
enum class Crash { abort, segfault, uncaught_exception, killed_after_an_error };

// About 1 MiB, far more than the pipe holds.
constexpr int kCrashLines = 4000;
const std::string kCrashFiller(200, 'x');

[[noreturn]] void log_then_crash(Crash how, int logged_fd) {
    platform::log::init("info", "never");
    for (int i = 0; i < kCrashLines; ++i)
        LOG_INFO("log_test", "line {} {}", i, kCrashFiller);
    (void)!::write(logged_fd, "", 1);  // the reader starts now
    switch (how) {
        case Crash::abort:
            LOG_WARN("log_test", "last line");
            std::abort();
        case Crash::segfault: {
            LOG_WARN("log_test", "last line");
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
            break;
        }
        case Crash::uncaught_exception:
            LOG_WARN("log_test", "last line");
            std::thread([] { throw std::runtime_error("escaped"); }).join();
            break;
        case Crash::killed_after_an_error:
            // Nothing runs at a SIGKILL: an error line is written before its call returns.
            LOG_ERROR("log_test", "last line");
            ::raise(SIGKILL);
    }
    std::abort();
}

// Runs in the death test's child, which is single-threaded: log_then_crash runs in a child of
// its own whose standard error is read only once all lines are logged, and copied here. Ends
// with 100 + the signal that ended that child, or with its exit code.
[[noreturn]] void crash_behind_a_lagging_reader(Crash how) {
    int err[2], logged[2];
    if (::pipe(err) != 0 || ::pipe(logged) != 0)
        ::_exit(90);
    const pid_t pid = ::fork();
    if (pid < 0)
        ::_exit(91);
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::close(logged[0]);
        log_then_crash(how, logged[1]);
    }
    ::close(err[1]);
    ::close(logged[1]);
    char byte;
    (void)!::read(logged[0], &byte, 1);
    char buf[65536];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
        (void)!::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::_exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status)
                                : (WIFEXITED(status) ? WEXITSTATUS(status) : 92));
}

// Every logged line whole and in order, then the last one; `after` (when given) follows it.
bool holds_every_line(const std::string& err, std::string_view after) {
    std::istringstream lines(err);
    int next = 0;
    bool last = false;
    for (std::string line; std::getline(lines, line);) {
        if (last) {
            if (line.find(after) != std::string::npos)
                return true;
            continue;
        }
        if (line.find(" log_test] ") == std::string::npos)
            continue;
        if (next == kCrashLines && line.ends_with("log_test] last line")) {
            last = true;
            if (after.empty())
                return true;
            continue;
        }
        if (!line.ends_with(" INFO  log_test] line " + std::to_string(next) + " " + kCrashFiller))
            return false;
        ++next;
    }
    return false;
}

TEST(LogDeathTest, TheLastLinesBeforeACrashReachStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh, single-threaded child
    struct Case {
        const char* name;
        Crash how;
        int signal;
        std::string_view after;  // what the crash itself writes after the lines
    };
    const Case cases[] = {
        {"abort", Crash::abort, SIGABRT, ""},
        {"segfault", Crash::segfault, SIGSEGV, ""},
        {"uncaught exception", Crash::uncaught_exception, SIGABRT,
         "terminate called after throwing an instance of 'std::runtime_error'"},
        {"killed after an error", Crash::killed_after_an_error, SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto died = [&c](int status) {
            if (!WIFEXITED(status))
                return false;
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer's own handler takes a fault once the lines are out.
            if (c.how == Crash::segfault)
                return WEXITSTATUS(status) != 0;
#endif
            return WEXITSTATUS(status) == 100 + c.signal;
        };
        const auto after = c.after;
        EXPECT_EXIT(crash_behind_a_lagging_reader(c.how), died,
                    ::testing::Truly(
                        [after](const std::string& err) { return holds_every_line(err, after); }));
    }
}

}  // namespace

namespace {

std::mutex scrub_lines_mutex;
std::vector<std::string> scrub_lines;

void keep_scrub_line(std::string_view line) {
    std::lock_guard lock(scrub_lines_mutex);
    scrub_lines.emplace_back(line);
}

// Registered values are kept out of every line by value, whoever wrote the line; a command's
// values only while its scope lives; values under four bytes are left to the maskers by position.
TEST(Log, RegisteredSecretsAreScrubbedFromEveryLine) {
    platform::log::register_secret("Own-T0ken-q7");
    std::optional<platform::log::SecretScope> command(
        platform::log::SecretScope({"Pw7x\"Qz9k", "cam:Pw7x\"Qz9k", "pw", ""}));
    platform::log::SecretScope again({"Pw7x\"Qz9k"});
    platform::log::set_sink(&keep_scrub_line);
    platform::log::write(Level::warn, "t", R"(Bad URL cam:Pw7x"Qz9k@h; json {"p":"Pw7x\"Qz9k"})");
    platform::log::write(Level::info, "t", "token Own-T0ken-q7 and pw and pwd");
    command.reset();
    platform::log::write(Level::info, "t", "held by another scope: Pw7x\"Qz9k");
    again = platform::log::SecretScope();
    platform::log::write(Level::info, "t", "after both: Pw7x\"Qz9k Own-T0ken-q7");
    platform::log::set_sink(nullptr);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(scrub_lines_mutex);
        lines = std::exchange(scrub_lines, {});
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with(R"(t] Bad URL ***@h; json {"p":"***"})"
                                   "\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("t] token *** and pw and pwd\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("t] held by another scope: ***\n")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("t] after both: Pw7x\"Qz9k ***\n")) << lines[3];
    EXPECT_EQ(platform::log::scrub("x Own-T0ken-q7 y"), "x *** y");
    EXPECT_TRUE(platform::log::holds_own_secret("a=Own-T0ken-q7;"));
    EXPECT_FALSE(platform::log::holds_own_secret("Pw7x\"Qz9k"));
}

}  // namespace
