// camera_snapshot end to end: the agent gets the command from mosquitto, takes the picture from
// the gst-rtsp-server test camera, uploads it to the scripted backend and answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "platform/process/command.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"
#include "support/mp4_check.hpp"
#include "support/rtsp_server.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer.hpp"

// A namespace of its own beside the other integration tests: here json keeps the keys' order.
namespace camera_snapshot_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using test_support::Subscriber;
using test_support::Viewer;
using namespace agent_fixture;

constexpr const char* kCameraPassword = "cam-s3cret";

class CameraSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override { QELVOR_SKIP_WITHOUT_PRIVATE_RUN(); }

    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;
    test_support::TempDir tmp{"qelvor-agent-tmp"};

    void script(json snapshot_answer) {
        backend.set_script(
            {{"routes",
              {{"POST /fleet-devices/event/token", enroll_answer(broker)},
               {"GET /fleet-devices/event/apps-config",
                {{"status", 200}, {"json", {{"revision", "r"}, {"apps", json::array()}}}}},
               {"POST /fleet-devices/event/camera/recording", snapshot_answer},
               {"POST /fleet-devices/event/camera/snapshot", std::move(snapshot_answer)}}}});
    }

    std::map<std::string, std::string> env() const {
        auto vars = agent_env(backend);
        vars.emplace("TMPDIR", tmp.path().string());
        return vars;
    }

    std::vector<json> uploads(const std::string& kind = "snapshot") const {
        const auto reqs = backend.requests_to("/fleet-devices/event/camera/" + kind);
        return {reqs.begin(), reqs.end()};
    }

    // Nothing of the captures is left in the agent's temporary directory.
    bool no_snapshot_dirs(const std::string& prefix = "qelvor-snapshot-") const {
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with(prefix))
                return false;
        return true;
    }
};

std::vector<std::string> part_names(const json& request) {
    std::vector<std::string> out;
    for (const auto& p : request.at("parts"))
        out.push_back(p.at("name").get<std::string>());
    return out;
}

// Two snapshots of a 1080p High-profile camera behind Digest authentication at the same time,
// while heartbeats go on every second.
TEST_F(CameraSnapshotTest, SnapshotsThroughTheBroker) {
    script({{"status", 200}, {"body", "ok"}});
    test_support::RtspServer camera({"--profile", "high", "--width", "1920", "--height", "1080",
                                     "--auth", "digest", "--user", "cam", "--password",
                                     kCameraPassword});
    Viewer viewer("rtsp://cam:" + std::string(kCameraPassword) +
                  "@127.0.0.1:" + std::to_string(camera.port()) + "/test");
    Subscriber statuses(broker, {"/device/dev-1/message/down/camera_snapshot/",
                                 "/device/dev-1/message/up/camera_snapshot/reply"});
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    AgentProcess agent(env());
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();

    const auto command = [&](const std::string& id, const std::string& uuid) {
        return json{{"id", id},
                    {"snapshot_uuid", uuid},
                    {"rtsp_url", camera.url()},
                    {"username", "cam"},
                    {"password", kCameraPassword}}
            .dump();
    };
    const auto beats_before = heartbeats.messages().size();
    WakeUpProbe probe;
    const auto t0 = std::chrono::steady_clock::now();
    broker.publish("/device/dev-1/message/up/camera_snapshot/", command("s1", "snap-1"));
    broker.publish("/device/dev-1/message/up/camera_snapshot/", command("s2", "snap-2"));
    ASSERT_TRUE(statuses.wait_for(6, 90s)) << agent.log();
    const auto took = std::chrono::steady_clock::now() - t0;

    for (const std::string uuid : {"snap-1", "snap-2"}) {
        SCOPED_TRACE(uuid);
        const std::string id = uuid == "snap-1" ? "s1" : "s2";
        std::vector<json> mine;
        for (const auto& m : statuses.messages()) {
            json j = json::parse(m.payload);
            if (j.value("message_id", j.value("id", "")) == id)
                mine.push_back(std::move(j));
        }
        ASSERT_EQ(mine.size(), 3u);
        EXPECT_EQ(mine[0]["status"], "pending");
        EXPECT_EQ(mine[1]["status"], "running");
        const json expected = {
            {"snapshot_uuid", uuid}, {"status", "completed"}, {"error", nullptr}};
        EXPECT_EQ(mine[1]["message"], expected);
        EXPECT_EQ(mine[2]["success"], true);
        EXPECT_EQ(mine[2]["message"], expected);
        EXPECT_EQ(mine[2]["message"].dump(),
                  R"({"snapshot_uuid":")" + uuid + R"(","status":"completed","error":null})");
    }

    const auto ups = uploads();
    ASSERT_EQ(ups.size(), 2u);
    for (const auto& u : ups) {
        EXPECT_EQ(Backend::header(u, "Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(part_names(u),
                  (std::vector<std::string>{"snapshot_uuid", "device_id", "status", "file"}));
        EXPECT_EQ(part(u, "device_id"), kDevice);
        EXPECT_EQ(part(u, "status"), "completed");
        const json& file = u.at("parts").back();
        EXPECT_EQ(file.at("content_type"), "image/jpeg");
        EXPECT_EQ(file.at("filename"), part(u, "snapshot_uuid") + ".jpg");
        EXPECT_GT(file.at("size").get<std::size_t>(), 10000u);
    }
    // Heartbeats every second the whole time: one for each whole second the snapshots took, by
    // two seconds after they ended (and what the machine's load made late).
    probe.stop();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    const auto due = t0 + took + 2s + 3 * probe.worst();
    const std::size_t beats = beats_before + static_cast<std::size_t>(secs);
    heartbeats.wait_for(beats, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::max(due - std::chrono::steady_clock::now(),
                                            std::chrono::steady_clock::duration::zero())));
    std::size_t in_time = 0;
    for (const auto& m : heartbeats.messages())
        in_time += m.received <= due ? 1 : 0;
    EXPECT_GE(in_time, beats) << in_time - beats_before << " heartbeats in " << secs
                              << " s, wake-ups late by up to " << probe.worst().count() << " ms";
    EXPECT_EQ(agent.log().find(kCameraPassword), std::string::npos) << agent.log();
    EXPECT_TRUE(no_snapshot_dirs());
}

TEST_F(CameraSnapshotTest, FailuresAreReported) {
    script({{"status", 200}, {"body", "ok"}});
    Subscriber statuses(broker, {"/device/dev-1/message/down/camera_snapshot/",
                                 "/device/dev-1/message/up/camera_snapshot/reply"});
    AgentProcess agent(env());
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();

    // No URL: a failed capture is reported in a successful command.
    broker.publish("/device/dev-1/message/up/camera_snapshot/",
                   R"({"id":"f1","snapshot_uuid":"u-1","rtsp_url":""})");
    ASSERT_TRUE(statuses.wait_for(3, 30s)) << agent.log();
    auto msgs = statuses.messages();
    const json reply = json::parse(msgs[2].payload);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(
        reply["message"].dump(),
        R"({"snapshot_uuid":"u-1","status":"failed","error":"rtsp_url required for rtsp camera"})");
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(part_names(uploads()[0]),
              (std::vector<std::string>{"snapshot_uuid", "device_id", "status", "error"}));

    // A uuid that would leave the working directory: refused, nothing uploaded.
    broker.publish("/device/dev-1/message/up/camera_snapshot/",
                   R"({"id":"f2","snapshot_uuid":"../../x","rtsp_url":"rtsp://127.0.0.1:1/x"})");
    ASSERT_TRUE(statuses.wait_for(6, 30s)) << agent.log();
    msgs = statuses.messages();
    EXPECT_EQ(json::parse(msgs[4].payload)["status"], "failed");
    const json refused = json::parse(msgs[5].payload);
    EXPECT_EQ(refused["success"], false);
    EXPECT_TRUE(refused["message"]["error"].get<std::string>().starts_with("invalid payload: "));

    // The backend refuses the upload: the command fails.
    script({{"status", 500}, {"body", "oops"}});
    broker.publish("/device/dev-1/message/up/camera_snapshot/",
                   R"({"id":"f3","snapshot_uuid":"u-3"})");
    ASSERT_TRUE(statuses.wait_for(9, 30s)) << agent.log();
    msgs = statuses.messages();
    const json failed = json::parse(msgs[8].payload);
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["message"]["error"],
              "command execution failed: snapshot upload: snapshot upload failed (500): oops");
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_TRUE(no_snapshot_dirs());
}

// camera_recording: pending, running, the reply, and the MP4 at the backend; a failed one is a
// status-only upload.
TEST_F(CameraSnapshotTest, RecordingThroughTheBroker) {
    script({{"status", 200}, {"body", "ok"}});
    test_support::RtspServer camera({"--fps", "15", "--key-int", "15", "--auth", "digest", "--user",
                                     "cam", "--password", kCameraPassword});
    Viewer viewer("rtsp://cam:" + std::string(kCameraPassword) +
                  "@127.0.0.1:" + std::to_string(camera.port()) + "/test");
    Subscriber statuses(broker, {"/device/dev-1/message/down/camera_recording/",
                                 "/device/dev-1/message/up/camera_recording/reply"});
    AgentProcess agent(env());
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();

    const json command = {
        {"id", "r1"},        {"recording_uuid", "rec-1"},   {"rtsp_url", camera.url()},
        {"username", "cam"}, {"password", kCameraPassword}, {"duration_seconds", 2}};
    broker.publish("/device/dev-1/message/up/camera_recording/", command.dump());
    ASSERT_TRUE(statuses.wait_for(3, 60s)) << agent.log();
    auto msgs = statuses.messages();
    EXPECT_EQ(json::parse(msgs[0].payload)["status"], "pending");
    EXPECT_EQ(json::parse(msgs[1].payload)["status"], "running");
    const json reply = json::parse(msgs[2].payload);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"].dump(),
              R"({"recording_uuid":"rec-1","status":"completed","duration_seconds":2,)"
              R"("error":null})");

    auto ups = uploads("recording");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(Backend::header(ups[0], "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(part_names(ups[0]),
              (std::vector<std::string>{"recording_uuid", "device_id", "status", "file"}));
    const json& file = ups[0].at("parts").back();
    EXPECT_EQ(file.at("filename"), "rec-1.mp4");
    EXPECT_EQ(file.at("content_type"), "video/mp4");
    const auto mp4 = backend.saved_file(file);
    const auto facts = test_support::mp4_facts(mp4);
    EXPECT_EQ(test_support::recording_summary(facts),
              "isom 512 isomiso2avc1mp41 h264 320x240 1/90000 und");
    EXPECT_GT(facts.duration, 1.0);  // from the first keyframe to the first after 2 s
    const auto packets = test_support::mp4_packets(mp4);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    EXPECT_EQ(packets.front().pts, 0);
    EXPECT_EQ(packets.back().duration, 3000);
    EXPECT_TRUE(test_support::decodes_cleanly(mp4));

    broker.publish("/device/dev-1/message/up/camera_recording/",
                   R"({"id":"r2","recording_uuid":"rec-2","rtsp_url":""})");
    ASSERT_TRUE(statuses.wait_for(6, 30s)) << agent.log();
    msgs = statuses.messages();
    EXPECT_EQ(json::parse(msgs[5].payload)["message"].dump(),
              R"({"recording_uuid":"rec-2","status":"failed","duration_seconds":600,)"
              R"("error":"rtsp_url required for rtsp camera"})");
    ups = uploads("recording");
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(part_names(ups[1]),
              (std::vector<std::string>{"recording_uuid", "device_id", "status", "error"}));
    EXPECT_EQ(agent.log().find(kCameraPassword), std::string::npos) << agent.log();
    EXPECT_TRUE(no_snapshot_dirs("qelvor-recording-"));
}

}  // namespace
}  // namespace camera_snapshot_test
