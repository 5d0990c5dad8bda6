#pragma once
// An ffmpeg client that keeps reading a camera's stream, so the camera's shared media is already
// playing when a test's own sessions arrive (gst-rtsp-server 1.22 aborts on an assertion when two
// clients PLAY a shared media that is still starting). The constructor returns once ffmpeg has
// received frames, starting it again when it gave up (as it may while a busy camera starts);
// it is stopped on scope exit.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/process/command.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class Viewer {
  public:
    explicit Viewer(const std::string& url,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(60))
        : dir_("qelvor-viewer") {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            start(url);
            switch (wait_for_start(
                child_, deadline, [&] { return playing(); }, std::chrono::milliseconds(20))) {
                case PeerStart::ready:
                    return;
                case PeerStart::timed_out:
                    throw std::runtime_error("the viewer got no frame from the camera");
                case PeerStart::ended:
                    if (std::chrono::steady_clock::now() > deadline)
                        throw std::runtime_error("the viewer could not read the camera");
            }
        }
    }

  private:
    std::string progress() const { return (dir_ / "progress").string(); }

    void start(const std::string& url) {
        std::filesystem::remove(progress());
        platform::process::Command cmd(
            "ffmpeg", {"-nostdin", "-v", "quiet", "-progress", progress(), "-stats_period", "0.1",
                       "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"});
        cmd.stdin_mode = platform::process::Stdio::null;
        cmd.stdout_mode = platform::process::Stdio::null;
        cmd.stderr_mode = platform::process::Stdio::null;
        auto child = platform::process::spawn(cmd);
        if (!child)
            throw std::runtime_error("cannot start ffmpeg");
        child_.emplace(std::move(*child));
    }

    // Whether ffmpeg has reported a frame received.
    bool playing() const {
        std::ifstream in(progress());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("frame=", 0) == 0 &&
                line.find_first_not_of("0 ", 6) != std::string::npos)
                return true;
        return false;
    }

    TempDir dir_;
    ScopedChild child_;
};

}  // namespace test_support
