// Unattended capture end to end: the agent fetches its camera settings from the scripted
// backend, captures from the gst-rtsp-server test camera on its own, and delivers through its
// spool; periods shortened through the agent's test hooks so the run takes some 20 s.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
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
#include "support/scripted_camera.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own beside the other integration tests: here json keeps the keys' order.
namespace capture_engine_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using namespace agent_fixture;

class CaptureEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { QELVOR_SKIP_WITHOUT_PRIVATE_RUN(); }

    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;
    test_support::TempDir tmp{"qelvor-agent-tmp"};
    // Unshared: the engine joins the camera every second, and a join of gst-rtsp-server's shared
    // media now and then starts with a packet older than the seq its PLAY reply announced.
    test_support::RtspServer camera{
        {"--fps", "15", "--key-int", "15", "--pattern", "ball", "--unshared"}};

    json camera_doc(const std::string& uuid) const {
        return {
            {"uuid", uuid},
            {"video_stream_url", camera.url()},
            {"capture_enabled", true},
            {"capture_config",
             {{"enabled", true},
              {"snapshot", {{"enabled", true}, {"interval_seconds", 1}}},
              {"recording", {{"enabled", true}, {"mode", "continuous"}, {"chunk_seconds", 2}}}}}};
    }

    void script(json cameras, json upload_answer) {
        backend.set_script(
            {{"routes",
              {{"POST /fleet-devices/event/token", enroll_answer(broker, 3600)},
               {"GET /fleet-devices/event/apps-config",
                {{"status", 200}, {"json", {{"revision", "r"}, {"apps", json::array()}}}}},
               {"GET /fleet-devices/event/cameras-config", std::move(cameras)},
               {"POST /fleet-devices/event/camera/snapshot", upload_answer},
               {"POST /fleet-devices/event/camera/recording", upload_answer}}}});
    }

    std::map<std::string, std::string> env() const {
        auto vars = agent_env(backend);
        vars.insert({{"TMPDIR", tmp.path().string()},
                     {"QELVOR_TEST_CAPTURE_POLL_MS", "1000"},
                     {"QELVOR_TEST_SPOOL_PERIOD_MS", "1000"},
                     {"QELVOR_TEST_MIN_SNAPSHOT_MS", "1000"},
                     {"QELVOR_TEST_MIN_CHUNK_SECS", "2"},
                     {"QELVOR_TEST_CAPTURE_WAIT_MS", "500"}});
        return vars;
    }

    std::vector<nlohmann::json> uploads(const std::string& kind) const {
        return backend.requests_to("/fleet-devices/event/camera/" + kind);
    }

    static std::size_t items_in(const std::filesystem::path& spool) {
        std::size_t n = 0;
        if (std::filesystem::exists(spool))
            for (const auto& e : std::filesystem::directory_iterator(spool))
                n += e.path().extension() == ".json";
        return n;
    }
};

TEST_F(CaptureEngineTest, CapturesSpoolsAndDeliversThroughAnOutage) {
    const json ok = {{"status", 201}, {"body", "ok"}};
    const json down = {{"status", 500}, {"body", "down"}};
    script({{"status", 200}, {"json", json::array({camera_doc("cam-a")})}}, ok);
    AgentProcess agent(env());
    const auto spool = agent.dir() / "spool";
    ASSERT_TRUE(agent.wait_for_log("capture supervisor started")) << agent.log();
    ASSERT_TRUE(agent.wait_for_log("upload spool drainer started at " + spool.string()));
    ASSERT_TRUE(agent.wait_for_log("camera cam-a scheduled snapshots every 1s"));
    ASSERT_TRUE(agent.wait_for_log("camera cam-a continuous recording in 2s chunks"));

    // Snapshots arrive through the spool, each a JPEG with the camera's uuid.
    ASSERT_TRUE(eventually([&] { return uploads("snapshot").size() >= 4; }, 30s)) << agent.log();
    for (const auto& r : uploads("snapshot")) {
        EXPECT_EQ(part(r, "camera_uuid"), "cam-a");
        EXPECT_EQ(part(r, "device_id"), kDevice);
        EXPECT_EQ(part(r, "status"), "completed") << r.dump();
        EXPECT_EQ(part(r, "file"), "<file>");
    }

    // Recordings: each from a keyframe, with no frame missing inside.
    ASSERT_TRUE(eventually([&] { return uploads("recording").size() >= 3; }, 30s)) << agent.log();
    for (const auto& r : uploads("recording")) {
        EXPECT_EQ(part(r, "camera_uuid"), "cam-a");
        EXPECT_EQ(part(r, "duration_seconds"), "2");
        const nlohmann::json* file = nullptr;
        for (const auto& p : r.at("parts"))
            if (p.at("name") == "file")
                file = &p;
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->at("content_type"), "video/mp4");
        const auto saved = backend.saved_file(*file);
        const auto packets = test_support::mp4_packets(saved);
        ASSERT_GE(packets.size(), 15u);
        EXPECT_TRUE(packets.front().key);
        // No frame missing inside a chunk: never more than 1/15 s between two.
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_GT(packets[i].pts, packets[i - 1].pts) << i;
            EXPECT_LE(packets[i].pts - packets[i - 1].pts, 6000) << i;
        }
    }

    // The backend refuses: items pile up with one failure line per pass; nothing is lost.
    script({{"status", 200}, {"json", json::array({camera_doc("cam-a")})}}, down);
    const auto outage = std::chrono::steady_clock::now();
    const std::size_t failures_before = agent.count_in_log("spool: upload failed for");
    const auto passes = [&] {
        return agent.count_in_log("spool: upload failed for") - failures_before;
    };
    ASSERT_TRUE(eventually([&] { return items_in(spool) >= 4 && passes() >= 2; }, 30s))
        << agent.log();
    // At most one pass a period (1 s) since the outage began, and the one running then: a
    // pass that went on past its first refusal would log one line per item.
    const std::size_t failed = passes();
    const auto periods = static_cast<std::size_t>((std::chrono::steady_clock::now() - outage) / 1s);
    EXPECT_LE(failed, periods + 2) << agent.log();

    // An unreadable settings document keeps the worker running.
    script({{"status", 200}, {"body", "{not json"}}, down);
    ASSERT_TRUE(
        agent.wait_for_log("cameras-config fetch failed: error decoding response body", 1, 20s));
    const std::size_t piled = items_in(spool);
    ASSERT_TRUE(eventually([&] { return items_in(spool) >= piled + 2; }, 20s)) << agent.log();

    // Camera removed: its worker stops; back up: the spool drains, oldest first.
    const std::size_t before = backend.requests().size();
    script({{"status", 200}, {"json", json::array()}}, ok);
    ASSERT_TRUE(agent.wait_for_log("capture worker stopped for camera cam-a", 1, 20s));
    ASSERT_TRUE(eventually([&] { return items_in(spool) == 0; }, 30s)) << agent.log();
    std::set<std::string> delivered;
    std::size_t duplicates = 0;
    for (const auto& kind : {"snapshot", "recording"})
        for (const auto& r : uploads(kind))
            if (part(r, "status") == "completed" && r.at("seq").get<std::size_t>() > before)
                duplicates +=
                    !delivered
                         .insert(part(r, kind == std::string("snapshot") ? "snapshot_uuid"
                                                                         : "recording_uuid"))
                         .second;
    EXPECT_GE(delivered.size(), piled);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_FALSE(agent.log().find("Task failed") != std::string::npos) << agent.log();
}

// A graceful stop tears down the session of a recording that is playing: the session lives on
// the recording's own thread, whose end must wait for the TEARDOWN (at most its time-out).
TEST_F(CaptureEngineTest, InterruptTearsDownTheRecordingSession) {
    // Frames but never a keyframe: the first chunk of 60 s keeps each stream open and playing.
    const auto answers = test_support::ScriptedCamera::playing_without_keyframes();
    test_support::ScriptedCamera cam(test_support::ScriptedCamera::answering(answers));
    json doc = camera_doc("cam-t");
    doc["video_stream_url"] = cam.url();
    doc["capture_config"]["snapshot"]["enabled"] = false;
    doc["capture_config"]["recording"]["chunk_seconds"] = 60;
    script({{"status", 200}, {"json", json::array({doc})}}, {{"status", 201}, {"body", "ok"}});
    AgentProcess agent(env());
    const auto requests_of = [&](std::string_view method) {
        std::size_t n = 0;
        for (const auto& r : cam.requests())
            n += r.starts_with(std::string(method) + " ");
        return n;
    };
    ASSERT_TRUE(eventually([&] { return requests_of("PLAY") >= 1; }, 30s)) << agent.log();
    // The interrupt is the agent's own once its main loop runs (before, SIGINT ends it).
    ASSERT_TRUE(agent.wait_for_log("Telemetry on:")) << agent.log();
    ASSERT_EQ(requests_of("TEARDOWN"), 0u);
    agent.signal(SIGINT);
    // The TEARDOWN waits 5 s for its answer; the exit waits no longer for it.
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.log();
    EXPECT_EQ(requests_of("TEARDOWN"), 1u) << agent.log();
}

}  // namespace
}  // namespace capture_engine_test
