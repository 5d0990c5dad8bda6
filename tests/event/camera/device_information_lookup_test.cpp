// Device names whose look-ups stall (a name server that drops queries) against a good name
// (from the hosts file), inside network namespaces of the test's own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/netns.hpp"

namespace {

namespace lookup_test {

namespace asio = boost::asio;
namespace d = event::subscribers::camera::discover;
using Clock = std::chrono::steady_clock;

struct Outcome {
    bool informed = false;
    std::chrono::milliseconds took{};
};

// get_device_information for every address at once on a runtime of its own, as one discovery
// asks them; what each gave and how long it took.
std::vector<Outcome> ask_all(const std::vector<std::string>& xaddrs) {
    std::vector<Outcome> out(xaddrs.size());
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<platform::runtime::TaskHandle> tasks;
        for (std::size_t i = 0; i < xaddrs.size(); ++i) {
            auto one = [&, i]() -> asio::awaitable<void> {
                const auto start = Clock::now();
                const auto info = co_await d::get_device_information(xaddrs[i]);
                out[i] = {
                    info && info->manufacturer == "Acme",
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
            };
            tasks.push_back(platform::runtime::spawn(executor, std::move(one)));
        }
        for (const auto& t : tasks)
            co_await t.join();
    };
    platform::runtime::Runtime runtime;
    runtime.block_on(body());
    return out;
}

std::vector<std::string> stalled_names(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("http://" + prefix + std::to_string(i) + ".test/onvif/device_service");
    return out;
}

// Names that stall for longer than any call waits hold no look-up that a good name needs:
// neither once their callers gave up, nor while they stall beside it in one call.
TEST(DiscoverDeviceInformation, StalledNamesNeverHoldUpAGoodOne) {
    QELVOR_RUN_IN_OWN_NETNS((test_support::netns::Veth{
        .via_peer = {"10.99.1.0/24"},
        .peer_silent = {"10.99.1.0/24"},
        .resolv_conf = "nameserver 10.99.1.1\noptions timeout:30 attempts:1\n",
        .hosts = "127.0.0.1 localhost\n10.99.0.7 good-camera.test\n"}));
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(proxy);
    test_support::netns::CameraPeer peer(
        {.netns = test_support::netns::peer(), .http = {"10.99.0.7:8080"}});
    const std::string good = "http://good-camera.test:8080/onvif/full";
    // A call's own time-out and a loaded machine's slack.
    const auto within = d::kDeviceInformationTimeout + std::chrono::seconds(2);

    for (const auto& o : ask_all(stalled_names("stalled-a", 20))) {
        EXPECT_FALSE(o.informed);
        EXPECT_LT(o.took, within);
    }
    // The first call's names still stall (for 30 s), given up by everyone.
    const auto alone = ask_all({good});
    EXPECT_TRUE(alone[0].informed) << alone[0].took.count() << " ms";
    EXPECT_LT(alone[0].took, within);

    // The good name last, after 20 other names that stall.
    auto together = stalled_names("stalled-b", 20);
    together.push_back(good);
    const auto mixed = ask_all(together);
    EXPECT_TRUE(mixed.back().informed) << mixed.back().took.count() << " ms";
    for (const auto& o : mixed)
        EXPECT_LT(o.took, within);
}

}  // namespace lookup_test

}  // namespace
