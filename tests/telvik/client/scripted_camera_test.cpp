// The scripted camera of the session tests itself: a port it cannot take is reported with the
// system's reason and leaks no descriptor, and a script still waiting ends with the camera.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd.hpp"
#include "support/scripted_camera.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace scripted_camera_test {
namespace {

using test_support::ScriptedCamera;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(ScriptedCamera, TakenPortIsReportedAndLeaksNothing) {
    ScriptedCamera first;
    const std::string port = std::to_string(first.port());
    const auto before = open_descriptors();
    try {
        ScriptedCamera second({}, first.port());
        ADD_FAILURE() << "a second camera listens on port " << port;
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(e.what()),
                  "scripted camera: bind 127.0.0.1:" + port + ": Address already in use");
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ScriptedCamera, WaitingScriptEndsWithTheCamera) {
    std::atomic<bool> accepted = true;
    {
        ScriptedCamera cam([&](ScriptedCamera& c) { accepted = c.accept().valid(); });
    }
    EXPECT_FALSE(accepted);

    // A client that connected and sends nothing: the script waiting for its request ends.
    std::string got = "not ended";
    {
        ScriptedCamera cam([&](ScriptedCamera& c) {
            auto conn = c.accept();
            got = conn.request();
        });
        platform::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(cam.port());
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace scripted_camera_test
