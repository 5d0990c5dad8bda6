#include "agent/docker_login.hpp"

#include "platform/log.hpp"
#include "platform/process/async.hpp"

namespace qelvor_client {

boost::asio::awaitable<platform::Result<void>> docker_login(std::string registry, std::string user,
                                                            std::string password) {
    using platform::process::ProcessError;
    LOG_INFO("qelvor_client", "Logging into Docker registry {} ...", registry);

    platform::process::Command cmd("docker", {"login", registry, "-u", user, "--password-stdin"});
    cmd.stdin_mode = platform::process::Stdio::pipe;
    cmd.stdout_mode = platform::process::Stdio::null;
    // Read to its end and dropped: an unread pipe could block the child.
    cmd.stderr_mode = platform::process::Stdio::pipe;

    platform::process::RunOptions options;
    options.input = std::move(password);
    options.max_capture = 0;
    auto out = co_await platform::process::run_async(std::move(cmd), std::move(options));
    if (!out) {
        switch (out.error().stage) {
            case ProcessError::Stage::write_stdin:
                co_return platform::fail("failed to write docker password: " +
                                         out.error().message());
            case ProcessError::Stage::arguments:
            case ProcessError::Stage::spawn:
                co_return platform::fail("failed to run docker login: " + out.error().message());
            default:
                co_return platform::fail("docker login wait failed: " + out.error().message());
        }
    }
    if (out->status.success()) {
        LOG_INFO("qelvor_client", "Docker registry login succeeded");
        co_return platform::Result<void>{};
    }
    if (out->status.code)
        co_return platform::fail(fmt::format("exit code: Some({})", *out->status.code));
    co_return platform::fail("exit code: None");
}

}  // namespace qelvor_client
