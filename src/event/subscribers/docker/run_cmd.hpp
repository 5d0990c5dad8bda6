#pragma once
// The external-command runner of the container commands and the reconciler: one program with an
// argument vector (never a shell), standard input shared with the agent, standard output and
// error captured concurrently, decoded as lossy UTF-8 and trimmed of White_Space.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/error.hpp"
#include "platform/json/write.hpp"

namespace event::subscribers::docker {

// One finished run. JSON keys "exit_code", "stdout", "stderr" in that order (the members are
// named *_text because stdout and stderr are macros in C++).
struct CommandOutput {
    std::int32_t exit_code = 0;  // -1 when a signal ended the child
    std::string stdout_text;
    std::string stderr_text;

    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// Compact JSON text, e.g. {"exit_code":2,"stdout":"","stderr":"no such container"}.
std::string to_json_text(const CommandOutput& output);
// The same members as an ordered JSON value, for replies.
platform::json::Value to_json_value(const CommandOutput& output);
void json_write(platform::json::Writer& w, const CommandOutput& output);

using RunResult = platform::Expected<CommandOutput, qelvor_core::error::Error>;

// Runs the program (found on PATH) with exactly these arguments and waits for it on the runtime
// (no thread is held while it runs). Exit status 0 gives the output; another status or a signal
// gives Error::CommandFailed carrying the compact JSON text of the output; a program that cannot
// be started (an argument holding a NUL included, or whose output cannot be read, or that
// cannot be waited for) gives Error::CommandFailed "failed to execute: {text}". Writes no log
// line. A cancelled caller kills the child; it is reaped all the same.
boost::asio::awaitable<RunResult> run_cmd(std::string program, std::vector<std::string> args);

// "image:tag", or the image alone when the tag is empty; neither part is checked.
std::string full_image(std::string_view image, std::string_view tag);

// Each captured stream keeps at most this much; the rest is read and dropped.
inline constexpr std::size_t kMaxCapturedBytes = 64 * 1024 * 1024;

}  // namespace event::subscribers::docker
