#pragma once
// The test camera (rtsp_server.py, gst-rtsp-server) as a child process on a free loopback
// port. Header-only:
//     test_support::RtspServer camera({"--auth", "digest"});
//     ... camera.url() ... camera.port() ...
// It is stopped (SIGTERM, then SIGKILL) when the object goes away, and it ends by itself when
// the test process dies (its standard input closes).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class RtspServer {
  public:
    explicit RtspServer(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(QELVOR_SUPPORT_DIR) + "/rtsp_server.py",
                                         "--port", "0", "--stdin-watch"};
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start rtsp_server.py");
        }
        // Read "PORT <n>\n".
        std::string line;
        char c;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && ::read(out[0], &c, 1) == 1 &&
               c != '\n')
            line += c;
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) {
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
    void kill_now() {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
        stop();
    }

    void stop() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
