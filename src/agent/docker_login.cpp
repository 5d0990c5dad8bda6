#include "agent/docker_login.hpp"

#include "platform/log.hpp"
#include "platform/process/command.hpp"

namespace qelvor_client {

platform::Result<void> docker_login_blocking(const std::string& registry, const std::string& user,
                                             const std::string& password) {
    using platform::process::ProcessError;
    LOG_INFO("qelvor_client", "Logging into Docker registry {} ...", registry);

    platform::process::Command cmd("docker", {"login", registry, "-u", user, "--password-stdin"});
    cmd.stdin_mode = platform::process::Stdio::pipe;
    cmd.stdout_mode = platform::process::Stdio::null;
    // Read to its end and dropped: an unread pipe could block the child.
    cmd.stderr_mode = platform::process::Stdio::pipe;

    auto child = platform::process::spawn(cmd);
    if (!child) return platform::fail("failed to run docker login: " + child.error().message());
    platform::process::RunOptions options;
    options.input = password;
    options.max_capture = 0;
    auto out = child->wait_with_output(std::move(options));
    if (!out) {
        switch (out.error().stage) {
            case ProcessError::Stage::write_stdin:
                return platform::fail("failed to write docker password: " + out.error().message());
            case ProcessError::Stage::spawn:
                return platform::fail("failed to run docker login: " + out.error().message());
            default:
                return platform::fail("docker login wait failed: " + out.error().message());
        }
    }
    if (out->status.success()) {
        LOG_INFO("qelvor_client", "Docker registry login succeeded");
        return {};
    }
    if (out->status.code) return platform::fail(fmt::format("exit code: Some({})", *out->status.code));
    return platform::fail("exit code: None");
}

}  // namespace qelvor_client
