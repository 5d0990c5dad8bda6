// The reconciler as start-up starts it: real clock, state in QELVOR_STATE_DIR, the scripted
// backend, mosquitto and the fake docker.
#include <gtest/gtest.h>

#include "event/reconciler/reconciler.hpp"
#include "event/reconciler/world.hpp"

namespace reconciler_test {
namespace {

using json = nlohmann::json;

json web_doc(std::string revision) {
    return {{"revision", std::move(revision)},
            {"apps", {app("u1", "web", "running", "c1", "nginx", "1.25", managed("u1", "c1"))}}};
}

std::size_t apps_config_requests(const test_support::Backend& backend) {
    return backend.requests_to("/fleet-devices/event/apps-config").size();
}

TEST(ReconcilerStart, PassAtStartOnePassForABurstAndTheCachedDocumentAfterARestart) {
    EnvGuard state_dir_guard("QELVOR_STATE_DIR");
    World world;
    FakeDocker fake;
    ::setenv("QELVOR_STATE_DIR", (world.state_dir / "state").c_str(), 1);
    world.serve(web_doc("r1"));
    LogCapture logs;

    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        auto trigger = event::reconciler::start_reconciler(publisher, world.backend.base_url());
        // The first pass runs at once and creates the app's container.
        EXPECT_TRUE(co_await eventually([&] { return world.reports() >= 1; }));
        EXPECT_EQ(apps_config_requests(world.backend), 1u);
        EXPECT_EQ(containers_of(fake).size(), 1u);

        // Five pokes within a moment: one pass, about 2 s after the first.
        const auto poked = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(trigger.try_send(event::reconciler::Trigger{}));
            co_await sleep_for(100ms);
        }
        EXPECT_TRUE(co_await eventually([&] { return world.reports() >= 2; }));
        const auto waited = std::chrono::steady_clock::now() - poked;
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 8s);
        co_await sleep_for(500ms);
        EXPECT_EQ(apps_config_requests(world.backend), 2u);
        EXPECT_EQ(world.reports(), 2u);
    });
    const auto first = world.report(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->at("revision"), "r1");
    EXPECT_EQ(first->at("apps").at(0).at("observed_state"), "running");
    EXPECT_TRUE(std::filesystem::exists(world.state_dir / "state" / "apps_state.json"));

    // A restart while the backend is down works from the saved document.
    world.serve_failure(502);
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        auto trigger = event::reconciler::start_reconciler(publisher, world.backend.base_url());
        EXPECT_TRUE(co_await eventually([&] { return world.reports() >= 3; }));
    });
    const auto third = world.report(3);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->at("revision"), "r1");
    EXPECT_EQ(third->at("apps").at(0).at("observed_state"), "running");
    std::vector<std::string> starts;
    for (const auto& l : logs.entries()) {
        if (l.find("app reconciler started") != std::string::npos)
            starts.push_back(l);
    }
    EXPECT_EQ(starts,
              (std::vector<std::string>{
                  "event::reconciler] app reconciler started (poll 300s, cached revision: none)",
                  "event::reconciler] app reconciler started (poll 300s, cached revision: r1)"}));
}

}  // namespace
}  // namespace reconciler_test
