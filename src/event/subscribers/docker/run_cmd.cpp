#include "event/subscribers/docker/run_cmd.hpp"

#include "platform/process/async.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace event::subscribers::docker {

namespace {

std::string decode_trimmed(std::string_view bytes) {
    return std::string(platform::text::trim(platform::text::from_utf8_lossy(bytes)));
}

}  // namespace

void json_write(platform::json::Writer& w, const CommandOutput& output) {
    w.begin_object()
        .field("exit_code", output.exit_code)
        .field("stdout", output.stdout_text)
        .field("stderr", output.stderr_text)
        .end_object();
}

std::string to_json_text(const CommandOutput& output) {
    std::string text;
    platform::json::Writer(text).write(output);
    return text;
}

platform::json::Value to_json_value(const CommandOutput& output) {
    platform::json::Value v = platform::json::Value::object();
    v["exit_code"] = output.exit_code;
    v["stdout"] = output.stdout_text;
    v["stderr"] = output.stderr_text;
    return v;
}

boost::asio::awaitable<RunResult> run_cmd(std::string program, std::vector<std::string> args) {
    using qelvor_core::error::Error;
    platform::process::Command command(std::move(program), std::move(args));
    command.stdin_mode = platform::process::Stdio::inherit;
    command.stdout_mode = platform::process::Stdio::pipe;
    command.stderr_mode = platform::process::Stdio::pipe;
    platform::process::RunOptions options;
    options.max_capture = kMaxCapturedBytes;
    // A caller that stops waiting (a command cut short by a signal or its time limit) wants
    // the program gone too.
    options.kill_on_cancel = true;
    auto run = co_await platform::process::run_async(std::move(command), std::move(options));
    if (!run)
        co_return std::unexpected(
            Error::command_failed("failed to execute: " + run.error().message()));

    CommandOutput output;
    output.stdout_text = decode_trimmed(run->stdout_data);
    output.stderr_text = decode_trimmed(run->stderr_data);
    output.exit_code = run->status.code_or_minus_one();
    if (run->status.success())
        co_return output;
    co_return std::unexpected(Error::command_failed(to_json_text(output)));
}

std::string full_image(std::string_view image, std::string_view tag) {
    std::string out(image);
    if (!tag.empty()) {
        out += ':';
        out += tag;
    }
    return out;
}

}  // namespace event::subscribers::docker
