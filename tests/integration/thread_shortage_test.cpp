// The agent short of threads: run as a user of its own (a limit on threads counts every thread of
// the user, as a cgroup's pids.max or a container's pids limit would), its limit set just above
// the threads it holds at idle once it is ready, and then given cameras to capture from. Work
// that gets no thread waits or runs where there is one; nothing ends the process, and a graceful
// stop still tears down every recording session, wherever it ran.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"
#include "support/rtsp_server.hpp"
#include "support/scripted_camera.hpp"

namespace thread_shortage_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using namespace agent_fixture;

// A field of /proc/<pid>/status, or -1.
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// A user id that no process runs as and no account names.
uid_t unused_uid() {
    std::set<long> taken;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Uid:"))
                taken.insert(std::stol(line.substr(4)));
    }
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        const auto a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
        if (c != std::string::npos)
            taken.insert(std::stol(line.substr(b + 1, c - b - 1)));
    }
    for (uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 2000);; ++uid)
        if (!taken.contains(uid))
            return uid;
}

class ThreadShortageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QELVOR_SKIP_WITHOUT_PRIVATE_RUN();
        if (::geteuid() != 0)
            GTEST_SKIP() << "a limit on the agent's threads needs a user of its own (run as root)";
    }

    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;

    void script(const json& cameras) { backend.set_script(capture_script(broker, cameras)); }

    static json camera_doc(const std::string& uuid, const std::string& url, bool snapshots,
                           int chunk_seconds) {
        return {
            {"uuid", uuid},
            {"video_stream_url", url},
            {"capture_enabled", true},
            {"capture_config",
             {{"enabled", true},
              {"snapshot", {{"enabled", snapshots}, {"interval_seconds", 1}}},
              {"recording",
               {{"enabled", true}, {"mode", "continuous"}, {"chunk_seconds", chunk_seconds}}}}}};
    }

    std::map<std::string, std::string> env() const {
        auto vars = agent_env(backend);
        vars.insert({{"QELVOR_TEST_CAPTURE_POLL_MS", "1000"},
                     {"QELVOR_TEST_SPOOL_PERIOD_MS", "1000"},
                     {"QELVOR_TEST_MIN_SNAPSHOT_MS", "1000"},
                     {"QELVOR_TEST_MIN_CHUNK_SECS", "2"},
                     {"QELVOR_TEST_CAPTURE_WAIT_MS", "500"}});
        return vars;
    }

    // The agent as a user of its own, held to one thread more than it has when ready and idle
    // with no camera (found out by a run before, as the limit can only be lowered).
    std::unique_ptr<AgentProcess> start_short_of_threads() {
        script(json::array());
        const uid_t uid = unused_uid();
        {
            AgentProcess idle(env(), {}, QELVOR_CLIENT_BIN, test_support::RunAs{uid, uid, {}});
            EXPECT_TRUE(idle.wait_for_log("Telemetry on:")) << idle.log();
            EXPECT_TRUE(idle.wait_for_log("upload spool drainer started")) << idle.log();
            idle_threads = status_field(idle.pid(), "Threads");
            idle.signal(SIGINT);
            EXPECT_EQ(idle.wait_exit(30s), 0) << idle.log();
        }
        EXPECT_GT(idle_threads, 0);
        RecordProperty("idle_threads", std::to_string(idle_threads));
        const auto limit = static_cast<rlim_t>(idle_threads + 1);
        auto agent =
            std::make_unique<AgentProcess>(env(), std::vector<std::string>{}, QELVOR_CLIENT_BIN,
                                           test_support::RunAs{uid, uid, limit});
        EXPECT_TRUE(agent->wait_for_log("Telemetry on:")) << agent->log();
        return agent;
    }

    long idle_threads = 0;
};

std::map<std::string, std::size_t> by_camera(const std::vector<nlohmann::json>& uploads) {
    std::map<std::string, std::size_t> out;
    for (const auto& r : uploads)
        ++out[part(r, "camera_uuid")];
    return out;
}

// Four cameras with recordings and snapshots for a minute, short of threads throughout.
TEST_F(ThreadShortageTest, CapturesFromEveryCameraAndStopsCleanly) {
    test_support::RtspServer camera{
        {"--fps", "15", "--key-int", "15", "--pattern", "ball", "--unshared"}};
    auto agent = start_short_of_threads();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> uuids = {"cam-1", "cam-2", "cam-3", "cam-4"};
    json docs = json::array();
    for (const auto& uuid : uuids)
        docs.push_back(camera_doc(uuid, camera.url(), true, 2));
    script(docs);
    ASSERT_TRUE(agent->wait_for_log("continuous recording in 2s chunks", 4, 30s)) << agent->log();
    const auto from = backend.requests().size();
    const auto since = [&](const std::string& kind) {
        std::vector<nlohmann::json> out;
        for (const auto& r : backend.requests_to("/fleet-devices/event/camera/" + kind))
            if (r.at("seq").get<std::size_t>() > from)
                out.push_back(r);
        return out;
    };
    // A minute of capture; every camera's chunks and snapshots keep coming.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(test_support::process_running(agent->pid())) << agent->log();
        std::this_thread::sleep_for(500ms);
    }
    const auto snapshots = by_camera(since("snapshot"));
    const auto chunks = by_camera(since("recording"));
    for (const auto& uuid : uuids) {
        EXPECT_GE(snapshots.count(uuid) ? snapshots.at(uuid) : 0, 5u) << uuid;
        EXPECT_GE(chunks.count(uuid) ? chunks.at(uuid) : 0, 5u) << uuid;
    }
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(30s), 0) << agent->log();
    const std::string log = agent->log();
    EXPECT_EQ(log.find("Task failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    // The limit did bite: some work went without a thread of its own.
    EXPECT_NE(log.find("No thread"), std::string::npos) << "idle threads " << idle_threads << "\n"
                                                        << log;
}

// Recordings that got no thread of their own run on the shared runtime; a graceful stop tears
// down their sessions as it does those on threads of their own.
TEST_F(ThreadShortageTest, InterruptTearsDownEveryRecordingSessionWhereverItRuns) {
    // Frames but never a keyframe: the first chunk of 60 s keeps each stream open and playing.
    const auto answers = test_support::ScriptedCamera::playing_without_keyframes();
    std::vector<std::unique_ptr<test_support::ScriptedCamera>> cams;
    json docs = json::array();
    for (int i = 0; i < 4; ++i) {
        cams.push_back(std::make_unique<test_support::ScriptedCamera>(
            test_support::ScriptedCamera::answering(answers)));
        docs.push_back(camera_doc("cam-" + std::to_string(i), cams.back()->url(), false, 60));
    }
    auto agent = start_short_of_threads();
    ASSERT_FALSE(HasFailure());
    script(docs);
    const auto requests_of = [](const test_support::ScriptedCamera& cam, std::string_view method) {
        std::size_t n = 0;
        for (const auto& r : cam.requests())
            n += r.starts_with(std::string(method) + " ");
        return n;
    };
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& cam : cams)
                if (requests_of(*cam, "PLAY") == 0)
                    return false;
            return true;
        },
        30s))
        << agent->log();
    ASSERT_TRUE(agent->wait_for_log("running on the shared pool")) << agent->log();
    for (const auto& cam : cams)
        ASSERT_EQ(requests_of(*cam, "TEARDOWN"), 0u);
    agent->signal(SIGINT);
    // Each TEARDOWN waits 5 s for its answer at most; the exit waits no longer for them.
    EXPECT_EQ(agent->wait_exit(30s), 0) << agent->log();
    for (std::size_t i = 0; i < cams.size(); ++i) {
        // One session each unless a stream failed and was opened again; each torn down.
        EXPECT_GE(requests_of(*cams[i], "PLAY"), 1u) << i;
        EXPECT_EQ(requests_of(*cams[i], "TEARDOWN"), requests_of(*cams[i], "PLAY")) << i << "\n"
                                                                                    << agent->log();
    }
}

}  // namespace
}  // namespace thread_shortage_test
