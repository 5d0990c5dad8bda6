// The agent against a backend that takes its time with uploads: fifty camera_snapshot commands
// whose status uploads the backend answers only after 20 s are all at the backend at once, and
// meanwhile heartbeats, telemetry, an inline command, the camera-settings poll, the spool drain
// and the interrupt keep to their schedules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own beside the other integration tests: here json keeps the keys' order.
namespace agent_slow_uploads_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::CapturedMessage;
using test_support::Mosquitto;
using test_support::Subscriber;
using Clock = std::chrono::steady_clock;
using namespace agent_fixture;

constexpr int kUploadDelaySecs = 20;
constexpr int kInterruptedUploadDelaySecs = 60;
constexpr int kSnapshots = 50;
constexpr int kTelemetrySecs = 5;

// The longest stretch of [from, to] without an arrival.
template <typename T>
auto longest_gap(const std::vector<T>& times, T from, T to) -> decltype(to - from) {
    std::vector<T> in{from, to};
    for (const T& t : times)
        if (t > from && t < to)
            in.push_back(t);
    std::sort(in.begin(), in.end());
    decltype(to - from) gap{};
    for (std::size_t i = 1; i < in.size(); ++i)
        gap = std::max(gap, in[i] - in[i - 1]);
    return gap;
}

std::vector<Clock::time_point> arrivals(const std::vector<CapturedMessage>& msgs) {
    std::vector<Clock::time_point> out;
    for (const auto& m : msgs)
        out.push_back(m.received);
    return out;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class AgentSlowUploadsTest : public ::testing::Test {
  protected:
    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;
    test_support::TempDir tmp{"qelvor-agent-tmp"};

    void SetUp() override { script(kUploadDelaySecs); }

    // The backend answers uploads after `upload_delay_secs`.
    void script(int upload_delay_secs) {
        const json slow = {{"status", 200}, {"body", "ok"}, {"delay", upload_delay_secs}};
        const test_support::EnrollAnswer enroll{.device_id = kDevice,
                                                .access_token = kToken,
                                                .broker_port = broker.port(),
                                                .heartbeat_secs = 1,
                                                .telemetry_secs = kTelemetrySecs};
        backend.set_script(
            {{"routes",
              {{"POST /fleet-devices/event/token", enroll.route()},
               {"GET /fleet-devices/event/apps-config",
                {{"status", 200}, {"json", {{"revision", "r"}, {"apps", json::array()}}}}},
               {"GET /fleet-devices/event/cameras-config",
                {{"status", 200}, {"json", json::array()}}},
               {"POST /fleet-devices/event/camera/snapshot", slow}}}});
    }

    // A `docker` that answers at once with nothing: telemetry's container figures cost no
    // interpreter start on a busy machine.
    test_support::TempDir bin{"qelvor-quick-bin"};
    void write_quick_docker() const {
        const auto docker = bin.path() / "docker";
        std::ofstream(docker) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
    }

    std::map<std::string, std::string> env() const {
        write_quick_docker();
        auto vars = agent_env(backend);
        vars.insert({{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                     {"TMPDIR", tmp.path().string()},
                     {"QELVOR_TEST_CAPTURE_POLL_MS", "1000"},
                     {"QELVOR_TEST_SPOOL_PERIOD_MS", "1000"}});
        return vars;
    }

    std::size_t uploads() const {
        return backend.requests_to("/fleet-devices/event/camera/snapshot").size();
    }

    void publish_snapshots(int first, int count) {
        for (int i = first; i < first + count; ++i)
            broker.publish("/device/dev-1/message/up/camera_snapshot/",
                           json{{"id", "s" + std::to_string(i)},
                                {"snapshot_uuid", "u-" + std::to_string(i)},
                                {"rtsp_url", ""}}
                               .dump());
    }

    // A finished snapshot handed to the spool as a producer does: data first, side record last.
    static void spool_snapshot(const std::filesystem::path& spool, const std::string& uuid) {
        std::ofstream(spool / (uuid + ".jpg"), std::ios::binary) << "\xff\xd8jpeg\xff\xd9";
        const json meta = {{"kind", "snapshot"},          {"uuid", uuid},
                           {"camera_uuid", "cam-1"},      {"device_id", kDevice},
                           {"duration_seconds", nullptr}, {"depth_ext", nullptr}};
        std::ofstream(spool / (uuid + ".json.tmp")) << meta.dump();
        std::filesystem::rename(spool / (uuid + ".json.tmp"), spool / (uuid + ".json"));
    }
};

TEST_F(AgentSlowUploadsTest, TheAgentKeepsItsScheduleWhileFiftyUploadsWait) {
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    Subscriber telemetry(broker, {"/device/dev-1/message/down/telemetry/"}, 0);
    Subscriber snapshot_replies(broker, {"/device/dev-1/message/up/camera_snapshot/reply"});
    Subscriber command_replies(broker, {"/device/dev-1/message/up/agent_ping/reply"});
    AgentProcess agent(env());
    const auto spool = agent.dir() / "spool";
    std::filesystem::create_directories(spool);
    std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready", 1, 30s)) << agent.log();
    ASSERT_TRUE(heartbeats.wait_for(1, 10s)) << agent.log();
    ASSERT_TRUE(telemetry.wait_for(1, 20s)) << agent.log();

    WakeUpProbe probe;
    const auto t0 = Clock::now();
    const double wall0 =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    publish_snapshots(0, kSnapshots);
    // Every upload at the backend while none is answered yet: no thread is held per request.
    ASSERT_TRUE(eventually([&] { return uploads() >= kSnapshots; }, 15s))
        << uploads() << " uploads in flight\n"
        << agent.log();
    EXPECT_EQ(snapshot_replies.messages().size(), 0u);

    // The spool drain takes a new item at its next pass (a second; held behind the uploads it
    // waited for them).
    spool_snapshot(spool, "spooled-1");
    const auto spooled_at = Clock::now();
    const auto spooled_upload = [&] {
        for (const auto& r : backend.requests_to("/fleet-devices/event/camera/snapshot"))
            for (const auto& p : r.at("parts"))
                if (p.at("name") == "snapshot_uuid" && p.at("value") == "spooled-1")
                    return true;
        return false;
    };
    ASSERT_TRUE(eventually(spooled_upload, 15s)) << agent.log();
    const auto spooled_took = Clock::now() - spooled_at;
    EXPECT_LT(spooled_took, 10s) << seconds(spooled_took) << " s";

    // An inline command is answered at once (one the dispatch refuses, so that nothing but the
    // main loop's own latency is measured); held behind the uploads it waited for them.
    const auto asked = Clock::now();
    broker.publish("/device/dev-1/message/up/agent_ping/", R"({"id":"c1"})");
    ASSERT_TRUE(command_replies.wait_for(1, 20s)) << agent.log();
    const auto answered = command_replies.messages().at(0).received - asked;
    EXPECT_LT(answered, 5s) << seconds(answered) << " s";
    EXPECT_EQ(json::parse(command_replies.messages().at(0).payload).at("id"), "c1");

    // The uploads end together, one delay after they started.
    ASSERT_TRUE(snapshot_replies.wait_for(kSnapshots, std::chrono::seconds(kUploadDelaySecs + 30)))
        << snapshot_replies.messages().size() << " replies\n"
        << agent.log();
    const auto t1 = Clock::now();
    probe.stop();
    EXPECT_LT(t1 - t0, std::chrono::seconds(kUploadDelaySecs + 15));
    for (const auto& m : snapshot_replies.messages()) {
        const json reply = json::parse(m.payload);
        EXPECT_EQ(reply.at("success"), true) << m.payload;
        EXPECT_EQ(reply.at("message").at("status"), "failed") << m.payload;
    }

    // Over the whole wait: a heartbeat every second, telemetry every period, the settings poll
    // every second (each at most two seconds late, plus three wake-ups as late as the probe saw:
    // the agent's timer, the peer's and the receiver's; held behind the uploads they were a
    // minute late).
    const auto late = 3 * probe.worst();
    const auto beat_gap = longest_gap(arrivals(heartbeats.messages()), t0, t1);
    EXPECT_LE(beat_gap, 3s + late)
        << seconds(beat_gap) << " s without a heartbeat, wake-ups late by up to "
        << probe.worst().count() << " ms";
    const auto telemetry_gap = longest_gap(arrivals(telemetry.messages()), t0, t1);
    EXPECT_LE(telemetry_gap, std::chrono::seconds(kTelemetrySecs + 2) + late)
        << seconds(telemetry_gap) << " s without telemetry";
    std::vector<double> polls;
    for (const auto& r : backend.requests_to("/fleet-devices/event/cameras-config"))
        polls.push_back(r.at("time").get<double>());
    const double wall1 = wall0 + seconds(t1 - t0);
    const double poll_gap = longest_gap(polls, wall0, wall1);
    EXPECT_LE(poll_gap, seconds(3s + late)) << poll_gap << " s between camera-settings fetches";

    // The interrupt while uploads are in flight, which the backend answers only after a minute:
    // exit 0 well before.
    script(kInterruptedUploadDelaySecs);
    const std::size_t before = uploads();
    publish_snapshots(kSnapshots, 5);
    ASSERT_TRUE(eventually([&] { return uploads() >= before + 5; }, 10s)) << agent.log();
    const auto interrupted = Clock::now();
    agent.signal(SIGINT);
    const auto code = agent.wait_exit(30s);
    const auto exit_took = Clock::now() - interrupted;
    ASSERT_TRUE(code.has_value()) << agent.log();
    EXPECT_EQ(*code, 0) << agent.log();
    EXPECT_LT(exit_took, 10s) << seconds(exit_took) << " s";
    std::printf(
        "slow uploads: %d answered after %.1f s; longest gaps: heartbeat %.2f s, "
        "telemetry %.2f s, settings fetch %.2f s; command answered in %.3f s; spool "
        "item at the backend %.2f s after it was spooled; exit %.2f s after SIGINT; wake-ups "
        "late by up to %lld ms\n",
        kSnapshots, seconds(t1 - t0), seconds(beat_gap), seconds(telemetry_gap), poll_gap,
        seconds(answered), seconds(spooled_took), seconds(exit_took),
        static_cast<long long>(probe.worst().count()));
}

}  // namespace
}  // namespace agent_slow_uploads_test
