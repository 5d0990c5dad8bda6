// The capture engine with many cameras and across restarts: a thousand cameras that cannot be
// reached beside one that works, under the usual soft limit of 1024 descriptors; and the work
// directories that a killed run leaves behind, removed at the next start unless still in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/mosquitto.hpp"
#include "support/netns.hpp"
#include "support/rtsp_server.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own beside the other integration tests: here json keeps the keys' order.
namespace capture_scale_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_support::AgentProcess;
using namespace agent_fixture;
namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The descriptor limit that the next child process starts with; ours again afterwards.
class ChildLimit {
  public:
    ChildLimit(rlim_t soft, rlim_t hard) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const struct rlimit l { soft, hard };
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0)
            throw std::runtime_error("setrlimit failed");
    }
    ~ChildLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    ChildLimit(const ChildLimit&) = delete;
    ChildLimit& operator=(const ChildLimit&) = delete;

  private:
    struct rlimit saved_ {};
};

// A loopback port that nothing listens on (inside the test's own namespace nothing else can
// take it): connections to it are refused at once.
std::uint16_t closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The soft and hard descriptor limits of a running process, from /proc.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// The highest thread and descriptor counts of a process, sampled until stopped.
class Gauge {
  public:
    explicit Gauge(pid_t pid)
        : thread_([this, pid] {
              const fs::path proc = "/proc/" + std::to_string(pid);
              while (!stop_) {
                  threads_ = std::max(threads_.load(), entries_in(proc / "task"));
                  fds_ = std::max(fds_.load(), entries_in(proc / "fd"));
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Gauge() {
        stop_ = true;
        thread_.join();
    }
    std::size_t threads() const { return threads_; }
    std::size_t fds() const { return fds_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> threads_{0}, fds_{0};
    std::thread thread_;
};

// The peers of one agent run, made where the test body runs (inside its namespace if any).
struct Scene {
    test_support::Mosquitto broker{{.users = {{kDevice, kToken}}}};
    test_support::Backend backend;
    test_support::TempDir tmp{"qelvor-scale-tmp"};
    // Unshared: the working camera is joined dozens of times in a run, and a join of a shared
    // media that is already playing fails now and then on the server's first packet.
    test_support::RtspServer camera{
        {"--fps", "15", "--key-int", "15", "--pattern", "ball", "--unshared"}};

    json working(std::uint64_t chunk_seconds) const {
        return {
            {"uuid", "cam-ok"},
            {"video_stream_url", camera.url()},
            {"capture_enabled", true},
            {"capture_config",
             {{"enabled", true},
              {"snapshot", {{"enabled", true}, {"interval_seconds", 1}}},
              {"recording",
               {{"enabled", true}, {"mode", "continuous"}, {"chunk_seconds", chunk_seconds}}}}}};
    }
    static json unreachable(std::size_t i, const std::string& url) {
        return {
            {"uuid", "off-" + std::to_string(i)},
            {"video_stream_url", url},
            {"capture_enabled", true},
            {"capture_config",
             {{"enabled", true},
              {"recording", {{"enabled", true}, {"mode", "continuous"}, {"chunk_seconds", 2}}}}}};
    }

    void script(const json& cameras) { backend.set_script(capture_script(broker, cameras)); }

    std::map<std::string, std::string> env() const {
        auto vars = agent_env(backend, "info,qelvor_client=debug");
        vars.insert({{"TMPDIR", tmp.path().string()},
                     {"QELVOR_TEST_CAPTURE_POLL_MS", "1000"},
                     {"QELVOR_TEST_SPOOL_PERIOD_MS", "1000"},
                     {"QELVOR_TEST_MIN_SNAPSHOT_MS", "1000"},
                     {"QELVOR_TEST_MIN_CHUNK_SECS", "2"}});
        return vars;
    }

    std::size_t completed(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& r : backend.requests_to("/fleet-devices/event/camera/" + kind))
            for (const auto& p : r.at("parts"))
                n += p.at("name") == "status" && p.at("value") == "completed";
        return n;
    }

    // Our work directories in the agents' temporary directory.
    std::set<std::string> work_dirs() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("qelvor-", 0) == 0)
                out.insert(e.path().filename().string());
        return out;
    }
};

struct Load {
    std::string what;
    std::vector<std::string> urls;  // one per unreachable camera
    std::string failure;            // what the unreachable cameras' opening ends with
    std::chrono::milliseconds first_failures;
    std::optional<rlim_t> hard = std::nullopt;  // the agent's hard limit too; ours when none
};

// The working camera keeps its schedule (a snapshot a second, a 2 s chunk after another)
// beside the unreachable ones; the agent starts under a soft limit of 1024.
void keeps_schedule_beside(const Load& load) {
    SCOPED_TRACE(load.what);
    Scene scene;
    json cameras = json::array({scene.working(2)});
    for (std::size_t i = 0; i < load.urls.size(); ++i)
        cameras.push_back(Scene::unreachable(i, load.urls[i]));
    scene.script(cameras);

    struct rlimit ours {};
    ::getrlimit(RLIMIT_NOFILE, &ours);
    const rlim_t hard = load.hard.value_or(ours.rlim_max);
    std::optional<AgentProcess> agent;
    {
        ChildLimit limit(1024, hard);
        agent.emplace(scene.env());
    }
    ASSERT_TRUE(agent->wait_for_log("capture supervisor started")) << agent->log();
    const std::string figure = std::to_string(hard);
    EXPECT_EQ(open_files_limit(agent->pid()), std::make_pair(figure, figure));
    EXPECT_EQ(agent->count_in_log(hard > 1024 ? "Descriptor limit raised from 1024 to " + figure
                                              : "Descriptor limit 1024"),
              1u)
        << agent->log();

    Gauge gauge(agent->pid());
    // Every unreachable camera has been tried and refused.
    ASSERT_TRUE(agent->wait_for_log("recording open failed for off-", load.urls.size(),
                                    load.first_failures))
        << agent->count_in_log("recording open failed for off-");
    EXPECT_GE(agent->count_in_log(load.failure), 1u);
    // From now on: a snapshot each second and a chunk each 2 s, delivered through the spool (at
    // most four times as slow on a loaded machine; starved behind the unreachable cameras'
    // time-outs almost none came).
    ASSERT_TRUE(eventually([&] { return scene.completed("recording") >= 1; }, 20s))
        << agent->log().substr(0, 4000);
    const std::size_t snapshots = scene.completed("snapshot");
    const std::size_t chunks = scene.completed("recording");
    EXPECT_TRUE(eventually([&] { return scene.completed("snapshot") >= snapshots + 8; }, 32s))
        << scene.completed("snapshot") - snapshots;
    EXPECT_TRUE(eventually([&] { return scene.completed("recording") >= chunks + 4; }, 32s))
        << scene.completed("recording") - chunks;
    const std::string log = agent->log();
    EXPECT_EQ(log.find("Too many open files"), std::string::npos);
    EXPECT_EQ(log.find("failed for cam-ok"), std::string::npos) << agent->log_lines_with("cam-ok");
    std::printf("[ figures  ] %s: at most %zu threads and %zu descriptors; %zu open failures\n",
                load.what.c_str(), gauge.threads(), gauge.fds(),
                agent->count_in_log("recording open failed for off-"));
}

TEST(CaptureScaleTest, ThousandRefusingCamerasBesideAWorkingOne) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{.multicast_route = false});
    std::vector<std::string> urls;
    const std::string closed = std::to_string(closed_port());
    for (std::size_t i = 0; i < 1000; ++i)
        urls.push_back("rtsp://127.0.0.1:" + closed + "/cam" + std::to_string(i));
    const std::string refused = "Unable to connect to RTSP server";
    keeps_schedule_beside({"refused, soft limit 1024 raised", urls, refused, 20s});
}

// Addresses behind a link without ARP: every SYN goes to a hardware address that nobody has,
// and nothing ever answers. The reason when the link cannot be made.
std::optional<std::string> silent_urls(std::size_t n, std::vector<std::string>& urls) {
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "qsilent0", "type", "veth", "peer", "name", "qsilent1"},
             {"ip", "addr", "add", "10.77.0.1/16", "dev", "qsilent0"},
             {"ip", "link", "set", "qsilent0", "arp", "off"},
             {"ip", "link", "set", "qsilent0", "up"},
             {"ip", "link", "set", "qsilent1", "up"}}) {
        if (auto e = test_support::netns::step(step))
            return e;
    }
    for (std::size_t i = 0; i < n; ++i)
        urls.push_back("rtsp://10.77." + std::to_string(1 + i / 250) + "." +
                       std::to_string(1 + i % 250) + ":554/cam");
    return std::nullopt;
}

TEST(CaptureScaleTest, ThousandSilentCamerasBesideAWorkingOne) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{.multicast_route = false});
    std::vector<std::string> urls;
    if (auto e = silent_urls(1000, urls))
        GTEST_SKIP() << *e;
    keeps_schedule_beside({"silent, soft limit 1024 raised", urls, "RTSP DESCRIBE timed out", 40s});
}

// Where the hard limit is 1024 too, cameras that never answer wait on the shared runtime with
// one socket each: a thread of their own would cost three descriptors more, and 300 of them
// took every descriptor the process had.
TEST(CaptureScaleTest, SilentCamerasUnderAHardLimitOf1024) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{.multicast_route = false});
    std::vector<std::string> urls;
    if (auto e = silent_urls(300, urls))
        GTEST_SKIP() << *e;
    keeps_schedule_beside(
        {"silent, hard limit 1024", urls, "RTSP DESCRIBE timed out", 40s, rlim_t{1024}});
}

// Cameras that never answer, several times as many as the turns to open streams with at a hard
// limit of 256, and a working camera listed first: its snapshot openings take turns of their
// own from the start, while the crowd's first openings still wait for their time-out, and again
// after its camera was restarted (openings that failed), while the crowd retries.
TEST(CaptureScaleTest, WorkingCameraKeepsItsTurnsBesideASilentCrowd) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{.multicast_route = false});
    constexpr std::size_t kSilent = 400;  // about 110 turns
    std::vector<std::string> urls;
    if (auto e = silent_urls(kSilent, urls))
        GTEST_SKIP() << *e;
    Scene scene;
    const std::vector<std::string> camera_args = {"--fps",     "15",   "--key-int", "15",
                                                  "--pattern", "ball", "--unshared"};
    std::optional<test_support::RtspServer> camera;
    camera.emplace(camera_args);
    const std::string port = std::to_string(camera->port());
    json working = scene.working(2);
    working["video_stream_url"] = camera->url();
    json cameras = json::array({working});
    for (std::size_t i = 0; i < urls.size(); ++i)
        cameras.push_back(Scene::unreachable(i, urls[i]));
    scene.script(cameras);

    std::optional<AgentProcess> agent;
    {
        ChildLimit limit(256, 256);
        agent.emplace(scene.env());
    }
    ASSERT_TRUE(agent->wait_for_log("capture supervisor started")) << agent->log();
    // Start-up: a snapshot a second while the crowd's openings hold their turns for 15 s.
    ASSERT_TRUE(eventually([&] { return scene.completed("snapshot") >= 1; }, 20s))
        << agent->log_lines_with("cam-ok");
    const auto first = std::chrono::steady_clock::now();
    // (At most three and a half times as slow on a loaded machine; behind the crowd none came
    // until its openings timed out and the rest of it had had its turn.)
    EXPECT_TRUE(eventually([&] { return scene.completed("snapshot") >= 5; }, 14s))
        << scene.completed("snapshot") << " snapshots in "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            first)
               .count()
        << " s; first failures " << agent->count_in_log("recording open failed for off-");

    // Half the crowd has failed once and retries.
    ASSERT_TRUE(agent->wait_for_log("recording open failed for off-", urls.size() / 2, 90s))
        << agent->count_in_log("recording open failed for off-");
    // The camera restarts: its openings fail until it is back on the same port.
    camera.reset();
    ASSERT_TRUE(eventually([&] { return agent->count_in_log("failed for cam-ok") >= 1; }, 20s))
        << agent->log_lines_with("cam-ok");
    std::vector<std::string> again = camera_args;
    again.insert(again.end(), {"--port", port});
    camera.emplace(again);
    const std::size_t snapshots = scene.completed("snapshot");
    const std::size_t chunks = scene.completed("recording");
    // Within one opening bound of its return, though the crowd queues for its retries; the
    // recording waits 10 s before it opens again.
    EXPECT_TRUE(eventually([&] { return scene.completed("snapshot") >= snapshots + 3; }, 15s))
        << scene.completed("snapshot") - snapshots;
    EXPECT_TRUE(eventually([&] { return scene.completed("recording") >= chunks + 1; }, 30s))
        << scene.completed("recording") - chunks;
    EXPECT_EQ(agent->log().find("Too many open files"), std::string::npos);
}

// A camera that answered in an earlier run keeps its turns from the first opening after a
// start, though it is listed last behind a crowd that never answers and fills every other turn:
// its first snapshot comes within about one opening bound, not after the crowd's time-outs.
TEST(CaptureScaleTest, CameraThatAnsweredBeforeKeepsItsTurnsAfterAStart) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{.multicast_route = false});
    constexpr std::size_t kSilent = 400;  // about 110 turns, 16 of them kept
    std::vector<std::string> urls;
    if (auto e = silent_urls(kSilent, urls))
        GTEST_SKIP() << *e;
    Scene scene;
    test_support::TempDir state{"qelvor-scale-state"};
    auto env = scene.env();
    env["QELVOR_STATE_DIR"] = state.path().string();

    // The first run: the working camera answers, and the agent stops.
    scene.script(json::array({scene.working(2)}));
    {
        AgentProcess first(env);
        ASSERT_TRUE(eventually([&] { return scene.completed("snapshot") >= 1; }, 20s))
            << first.log();
        first.signal(SIGINT);
        ASSERT_TRUE(first.wait_exit());
        EXPECT_EQ(first.log().find("cannot save"), std::string::npos) << first.log();
    }
    const fs::path saved = state / "answered_cameras";
    ASSERT_TRUE(fs::exists(saved));
    const std::string text = test_support::read_file(saved);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("rtsp"), std::string::npos) << text;

    json cameras = json::array();
    for (std::size_t i = 0; i < urls.size(); ++i)
        cameras.push_back(Scene::unreachable(i, urls[i]));
    cameras.push_back(scene.working(2));
    scene.script(cameras);
    const std::size_t before = scene.completed("snapshot");
    std::optional<AgentProcess> agent;
    {
        ChildLimit limit(256, 256);
        agent.emplace(env);
    }
    ASSERT_TRUE(agent->wait_for_log("capture supervisor started")) << agent->log();
    const auto started = std::chrono::steady_clock::now();
    // One opening bound is 15 s (at most two thirds more on a loaded machine); behind the crowd
    // the first came after four rounds of its time-outs.
    const bool served = eventually([&] { return scene.completed("snapshot") > before; }, 25s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(served) << "no snapshot in " << took.count() << " ms; crowd failures "
                        << agent->count_in_log("recording open failed for off-") << "\n"
                        << agent->log_lines_with("cam-ok");
    std::printf("[ figures  ] first snapshot %.1f s after the start, crowd failures by then %zu\n",
                static_cast<double>(took.count()) / 1000,
                agent->count_in_log("recording open failed for off-"));
    EXPECT_EQ(agent->log().find("Too many open files"), std::string::npos);
}

// Work directories of a killed run are gone once the next run has started; those of a run
// still alive stay, and so do directories of other users or of other names.
TEST(CaptureScaleTest, LeftoversOfAKilledRunGoAtTheNextStartInUseOnesStay) {
    Scene scene;
    scene.script(json::array({scene.working(30)}));
    const auto chunk_dir = [&](const std::set<std::string>& dirs) {
        for (const auto& d : dirs)
            if (d.rfind("qelvor-recording-chunk-", 0) == 0)
                return d;
        return std::string();
    };

    std::set<std::string> left;
    {
        AgentProcess killed(scene.env());
        ASSERT_TRUE(eventually([&] { return !chunk_dir(scene.work_dirs()).empty(); }, 20s))
            << killed.log();
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.wait_exit());
        left = scene.work_dirs();
    }
    ASSERT_FALSE(left.empty());
    const fs::path other_prefix = scene.tmp / "qelvor-spool-a1b2c3";
    fs::create_directories(other_prefix);
    const fs::path other_user = scene.tmp / "qelvor-snapshot-x9Y8z7";
    fs::create_directories(other_user);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(other_user.c_str(), 65534, 65534), 0);
    else
        fs::remove(other_user);

    AgentProcess live(scene.env());
    ASSERT_TRUE(live.wait_for_log("removed " + std::to_string(left.size()) +
                                  " leftover work directories from " + scene.tmp.path().string()))
        << live.log();
    for (const auto& d : left)
        EXPECT_FALSE(fs::exists(scene.tmp / d)) << d;
    EXPECT_TRUE(fs::exists(other_prefix));
    EXPECT_EQ(fs::exists(other_user), ::geteuid() == 0);

    // The live run's chunk is being recorded in its directory when a third run starts.
    std::string in_use;
    ASSERT_TRUE(eventually(
        [&] {
            in_use = chunk_dir(scene.work_dirs());
            return !in_use.empty();
        },
        20s))
        << live.log();
    AgentProcess next(scene.env());
    ASSERT_TRUE(next.wait_for_log("Enrolled as device")) << next.log();
    EXPECT_TRUE(fs::exists(scene.tmp / in_use)) << in_use;
    EXPECT_EQ(next.count_in_log("leftover work director"), 0u) << next.log();
    EXPECT_TRUE(fs::exists(other_prefix));
}

}  // namespace
}  // namespace capture_scale_test
