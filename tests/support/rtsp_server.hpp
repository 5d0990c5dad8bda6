#pragma once
// The test camera (rtsp_server.py, gst-rtsp-server) as a child process on a free loopback
// port. Header-only:
//     test_support::RtspServer camera({"--auth", "digest"});
//     ... camera.url() ... camera.port() ...
// It is stopped (SIGTERM, then SIGKILL) when the object goes away, and it ends by itself when
// the test process dies (its standard input closes).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"

namespace test_support {

class RtspServer {
  public:
    explicit RtspServer(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {std::string(QELVOR_SUPPORT_DIR) + "/rtsp_server.py",
                                         "--port", "0", "--stdin-watch"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::process::Command cmd("/usr/bin/python3", std::move(argv));
        cmd.stdin_mode = platform::process::Stdio::pipe;
        cmd.stdout_mode = platform::process::Stdio::pipe;
        child_.spawn(cmd, "cannot start rtsp_server.py");
        // "PORT <n>\n", read as it comes: a camera that hangs before it fails at the bound.
        std::string line;
        bool whole = false;
        const auto read_line = [&] {
            char c;
            while (!whole && ::read(child_->stdout_pipe().get(), &c, 1) == 1) {
                if (c == '\n')
                    whole = true;
                else
                    line += c;
            }
            return whole;
        };
        if (wait_for_start(child_, std::chrono::seconds(20), read_line) == PeerStart::ready)
            child_->stdout_pipe().reset();  // a child not ready is gone already
        if (!child_ || line.rfind("PORT ", 0) != 0) {
            stop();
            throw std::runtime_error("rtsp_server.py did not start: " + line);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;
    ~RtspServer() { stop(); }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& mount = "/test") const {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
    }

    // Kills the camera at once (SIGKILL): no orderly goodbye to its clients.
    void kill_now() { child_.stop(SIGKILL); }

    // Closes its standard input and sends SIGTERM; SIGKILL when it has not ended within 2 s.
    void stop() {
        if (!child_)
            return;
        child_->stdin_pipe().reset();
        platform::discard(child_->kill(SIGTERM));
        for (int i = 0; i < 100; ++i) {
            auto status = child_->try_wait();
            if (!status || status->has_value())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        child_.stop(SIGKILL);
    }

  private:
    ScopedChild child_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
