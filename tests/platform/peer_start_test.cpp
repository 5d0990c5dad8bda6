// The test peers' start-up wait with real children: ready, ended, or a child that never answers
// (and ignores SIGTERM) given up at the bound and killed, so a hung peer fails its test instead
// of hanging it; and the test camera's start through it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_start.hpp"
#include "support/rtsp_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::PeerStart;

TEST(PeerStart, ReadyEndedOrGivenUpAtTheBound) {
    test_support::TempDir dir("qelvor-peer-start");
    const std::string flag = (dir / "ready").string();
    struct Case {
        const char* name;
        std::string script;
        PeerStart expected;
    };
    const std::vector<Case> cases = {
        {"ready", "touch " + flag + "; exec sleep 30", PeerStart::ready},
        {"ended", "exit 3", PeerStart::ended},
        {"silent, deaf to SIGTERM", "trap '' TERM; while :; do sleep 1; done",
         PeerStart::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(flag);
        test_support::ScopedChild child;
        platform::process::Command cmd("/bin/sh", {"-c", c.script});
        cmd.stdin_mode = platform::process::Stdio::null;
        child.spawn(cmd, "sh");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(test_support::wait_for_start(child, 300ms,
                                               [&] { return std::filesystem::exists(flag); }),
                  c.expected);
        // The bound holds on a busy machine: well below the child's own life.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(static_cast<bool>(child), c.expected == PeerStart::ready);
    }
}

// A camera that ends at start (here refusing its arguments) fails with its own text.
TEST(PeerStart, CameraThatEndsAtStartSaysSo) {
    try {
        test_support::RtspServer camera({"--no-such-option"});
        ADD_FAILURE() << "started on port " << camera.port();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "rtsp_server.py did not start: ");
    }
}

}  // namespace
