#pragma once
// Child processes: an argument vector started with posix_spawnp (never a shell), each standard
// stream inherited, discarded or piped. Pipes are close-on-exec, so children started at the same
// time from other threads never inherit each other's pipes. Every child is reaped. An argument
// holding a NUL is refused before anything runs (the child would see it cut short), and the
// variables named by hide_from_children(), and those holding a registered secret or a URL with
// userinfo, never reach a child's environment.
#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::process {

enum class Stdio { inherit, null, pipe };

// Where a run failed, with the system error behind it.
struct ProcessError {
    enum class Stage { arguments, spawn, write_stdin, read_output, wait };
    Stage stage = Stage::spawn;
    int os_error = 0;
    // Failures of the same run beside this one (another pipe's), in the order they are joined.
    std::vector<ProcessError> also;

    ProcessError() = default;
    ProcessError(Stage s, int err) : stage(s), os_error(err) {}

    // The system's text with its number, e.g. "No such file or directory (os error 2)";
    // "an argument holds a NUL character" for a refused argument vector. Joined failures
    // follow, each after "; ".
    std::string message() const;
};

// Both failures of one run, none lost: the first keeps its stage and number, the second
// follows it (with those joined to it). Either may be absent.
std::optional<ProcessError> join(std::optional<ProcessError> first,
                                 std::optional<ProcessError> second);

template <typename T>
using ProcessResult = platform::Expected<T, ProcessError>;

// The system's text for an errno value with the number, as ProcessError::message shows it.
std::string os_error_text_and_code(int err);

struct ExitStatus {
    std::optional<int> code;    // set when the child exited on its own (0 to 255)
    std::optional<int> signal;  // set when a signal ended it

    bool success() const { return code == 0; }
    // The exit code, or -1 when the child did not exit on its own.
    int code_or_minus_one() const { return code.value_or(-1); }
};

using Fd = platform::Fd;

struct Command {
    std::string program;  // found on PATH unless it contains a "/"
    std::vector<std::string> args;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;

    Command() = default;
    explicit Command(std::string prog, std::vector<std::string> arguments = {})
        : program(std::move(prog)), args(std::move(arguments)) {}
};

struct Output {
    ExitStatus status;
    std::string stdout_data;
    std::string stderr_data;
    bool stdout_truncated = false;  // more than the capture limit was written (the rest dropped)
    bool stderr_truncated = false;
    bool timed_out = false;  // killed at RunOptions::time_limit (run_async only)
};

struct RunOptions {
    // Written to a piped standard input, which is then closed. With a piped standard input and
    // no bytes, it is closed at once.
    std::optional<std::string> input = std::nullopt;
    // Per captured stream; what goes beyond is read and dropped so the child never stalls.
    std::size_t max_capture = static_cast<std::size_t>(-1);
    // run_async only: a child still running after this long is killed (SIGKILL) and its
    // Output comes back with timed_out set.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    // run_async only: whether a cancelled caller kills the child (SIGKILL) or leaves it running
    // to its end. Either way it is reaped.
    bool kill_on_cancel = false;
};

// A started child. Destroying an unreaped child closes our pipe ends and reaps it in the
// background (one thread for all such children), so no zombie is left behind.
class Child {
  public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t id() const { return pid_; }

    // Our ends of the piped streams; invalid when that stream is not piped or was taken.
    Fd& stdin_pipe() { return in_; }
    Fd& stdout_pipe() { return out_; }
    Fd& stderr_pipe() { return err_; }

    // Blocks until the child has ended and reaps it. Idempotent once reaped.
    ProcessResult<ExitStatus> wait();
    // Reaps the child when it has ended, without blocking.
    ProcessResult<std::optional<ExitStatus>> try_wait();
    // Sends a signal; a no-op once reaped.
    ProcessResult<void> kill(int sig);

    // Writes the input (if any) and closes standard input, drains the piped standard output and
    // error concurrently, then reaps the child. The child is reaped on every path; a failed
    // write still drains and reaps before the error is returned. Every pipe's failure is
    // reported (joined), the write's first.
    ProcessResult<Output> wait_with_output(RunOptions options = {});

  private:
    friend ProcessResult<Child> spawn(const Command& command);
    Child() = default;

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    Fd in_, out_, err_;
};

ProcessResult<Child> spawn(const Command& command);

// spawn + wait_with_output, blocking the calling thread.
ProcessResult<Output> run(const Command& command, RunOptions options = {});

// Process-wide: these environment variables (the agent's secrets) are left out of the
// environment of every child started from now on. Replaces the previous list. Left out as well,
// whatever their names: variables whose value holds a secret registered with
// platform::log::register_secret, or a URL with userinfo.
void hide_from_children(std::vector<std::string> names);

namespace detail {
// One write to a non-blocking descriptor with SIGPIPE held back in this thread, so a reader
// that is gone gives EPIPE instead of ending the process. Returns what write(2) returns.
ssize_t write_without_sigpipe(int fd, std::string_view data);
}  // namespace detail

}  // namespace platform::process

template <>
struct fmt::formatter<platform::process::ProcessError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const platform::process::ProcessError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
