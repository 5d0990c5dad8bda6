// scripts/demo as a new user runs it (the README's first command, with the agent the suite
// built): its camera's scheduled snapshots and chunks arrive in its uploads directory, each
// printed hint works as printed, and Ctrl-C leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/files.hpp"
#include "support/mp4_check.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace demo_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using agent_fixture::eventually;

// The pids of the processes whose environment holds `entry` (every process the demo started
// inherits it).
std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        const std::string env = '\0' + std::string(std::istreambuf_iterator<char>(in), {});
        const pid_t pid = std::stoi(name);
        if (env.find('\0' + entry + '\0') != std::string::npos &&
            test_support::process_running(pid))
            out.push_back(pid);
    }
    return out;
}

// scripts/demo run as the agent tests run the agent (its own directories, a mount namespace
// whose /run is the test's), with the agent the suite built; whatever it leaves running is
// killed at the end.
class Demo {
  public:
    explicit Demo(std::vector<std::string> args, std::string client = QELVOR_CLIENT_BIN)
        : mark_("QELVOR_DEMO_TEST_MARK=" + std::to_string(::getpid()) + "-" +
                std::to_string(std::random_device{}())),
          process_({{mark_.substr(0, mark_.find('=')), mark_.substr(mark_.find('=') + 1)},
                    {"QELVOR_DEMO_CLIENT_BIN", std::move(client)},
                    // The test camera's plug-in registry stays the one the other tests use.
                    {"HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root"}},
                   std::move(args), std::string(QELVOR_SOURCE_DIR) + "/scripts/demo") {}
    ~Demo() {
        for (const pid_t p : left_running())
            ::kill(p, SIGKILL);
    }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    std::string output() const { return process_.log(); }
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::istringstream in(output());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix))
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    const fs::path& dir() const { return process_.dir(); }

    // Ctrl-C at a terminal reaches the whole group, where the peers that listen for it would
    // end by themselves; here it reaches the script alone, which must end each one it started.
    void interrupt() { process_.signal(SIGINT); }
    // Ctrl-C as a terminal sends it: to the script and everything it started, at once.
    void interrupt_all() {
        for (const pid_t p : left_running())
            ::kill(p, SIGINT);
    }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        return process_.wait_exit(limit);
    }
    std::vector<pid_t> left_running() const { return processes_with(mark_); }
    // The first process left running whose command line holds `part`, or 0.
    pid_t running_with(const std::string& part) const {
        for (const pid_t p : left_running()) {
            std::ifstream in("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(in), {}).find(part) != std::string::npos)
                return p;
        }
        return 0;
    }

  private:
    std::string mark_;
    test_support::AgentProcess process_;
};

struct Upload {
    std::string kind, camera;
    std::uintmax_t size = 0;
    fs::path file;
};

// "upload: KIND camera=CAMERA SIZE bytes PATH" lines; status-only reports have no file.
std::vector<Upload> uploads_of(const Demo& demo) {
    static const std::regex line(R"((snapshot|recording) camera=(\S+) (\d+) bytes (\S+))");
    std::vector<Upload> out;
    for (const auto& l : demo.lines_starting("upload: ")) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            out.push_back({m[1], m[2], std::stoull(m[3]), fs::path(m[4].str())});
    }
    return out;
}

std::optional<Upload> find_upload(const Demo& demo, const std::string& kind,
                                  const std::string& camera) {
    for (auto& u : uploads_of(demo))
        if (u.kind == kind && u.camera == camera)
            return u;
    return std::nullopt;
}

// The reply a hint printed, or null.
json reply_of(const test_support::netns::RunResult& run) {
    return json::parse(run.output, nullptr, false);
}

class DemoTest : public ::testing::Test {
  protected:
    void SetUp() override { QELVOR_SKIP_WITHOUT_PRIVATE_RUN(); }
};

// The WS-Discovery probe of the discovery hint stays on the namespace's loopback.
TEST_F(DemoTest, ShowsCaptureUploadsAndHintsAndLeavesNothingRunning) {
    QELVOR_RUN_IN_OWN_NETNS(test_support::netns::Loopback{});
    Demo demo({"--keep-uploads"});

    const auto ready = [&] {
        return demo.output().find("Device demo-device ready") != std::string::npos;
    };
    eventually([&] { return ready() || demo.wait_exit(0ms); }, 120s);
    ASSERT_TRUE(ready()) << demo.output();
    const auto uploads_line = demo.lines_starting("uploads: ");
    ASSERT_EQ(uploads_line.size(), 1u) << demo.output();
    const fs::path uploads(uploads_line[0].substr(0, uploads_line[0].find(' ')));
    EXPECT_TRUE(uploads.string().starts_with((demo.dir() / "tmp").string())) << uploads;

    // Every hint, run as printed, side by side.
    std::vector<std::string> hints;
    for (const auto& l : demo.lines_starting("    "))
        if (l.starts_with("mosquitto_rr "))
            hints.push_back(l);
    ASSERT_EQ(hints.size(), 4u) << demo.output();
    std::vector<std::future<test_support::netns::RunResult>> runs;
    for (const auto& h : hints)
        runs.push_back(std::async(std::launch::async, [h] {
            return test_support::netns::run({"timeout", "90", "sh", "-c", h});
        }));
    std::map<std::string, json> replies;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto run = runs[i].get();
        const json reply = reply_of(run);
        ASSERT_TRUE(reply.is_object() && reply.value("success", false)) << hints[i] << "\n"
                                                                        << run.output << "\n"
                                                                        << demo.output();
        replies[reply.at("action").get<std::string>()] = reply.at("message");
    }
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies["container_ls"].at("count"), 0);
    EXPECT_EQ(replies["camera_snapshot"].at("status"), "completed") << replies["camera_snapshot"];
    EXPECT_EQ(replies["camera_recording"].at("status"), "completed") << replies["camera_recording"];
    EXPECT_EQ(replies["camera_recording"].at("duration_seconds"), 5);
    const auto& cameras = replies["camera_discover"].at("cameras");
    const std::string camera_port =
        std::regex_replace(demo.lines_starting("camera:  ").at(0),
                           std::regex(R"(rtsp://127\.0\.0\.1:(\d+)/.*)"), "$1");
    EXPECT_TRUE(std::any_of(cameras.begin(), cameras.end(), [&](const json& c) {
        return c.at("ip") == "127.0.0.1" && c.at("open_ports").size() == 1 &&
               std::to_string(c.at("open_ports")[0].get<int>()) == camera_port;
    })) << cameras;

    // The camera's own schedule: a snapshot and a chunk through the spool.
    ASSERT_TRUE(eventually(
        [&] {
            return find_upload(demo, "snapshot", "demo-camera") &&
                   find_upload(demo, "recording", "demo-camera");
        },
        120s))
        << demo.output();

    demo.interrupt();
    const auto status = demo.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << demo.output();
    EXPECT_EQ(*status, 0) << demo.output();
    EXPECT_TRUE(demo.left_running().empty()) << demo.output();

    // Only the uploads are kept, each as its line said.
    const fs::path work = uploads.parent_path();
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(work))
        kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"uploads"});
    for (const auto& u : uploads_of(demo)) {
        SCOPED_TRACE(u.file.string());
        EXPECT_EQ(u.file.parent_path(), uploads);
        ASSERT_TRUE(fs::exists(u.file));
        EXPECT_EQ(fs::file_size(u.file), u.size);
    }
    const auto snapshot = find_upload(demo, "snapshot", "demo-camera");
    EXPECT_GT(snapshot->size, 1000u);
    EXPECT_TRUE(test_support::decodes_cleanly(snapshot->file)) << snapshot->file;
    const auto chunk = test_support::mp4_facts(find_upload(demo, "recording", "demo-camera")->file);
    EXPECT_TRUE(chunk.ok) << chunk.errors;
    EXPECT_EQ(chunk.codec_name, "h264");
    EXPECT_GE(chunk.duration, 5.0);
    EXPECT_GT(chunk.nb_read_frames, 0);
    EXPECT_TRUE(fs::exists(uploads / "demo-snapshot-1.jpg")) << demo.output();
    EXPECT_TRUE(fs::exists(uploads / "demo-recording-1.mp4")) << demo.output();
}

// A stand-in agent in `dir`, a Python program: it says "stand-in agent up" once it is ready,
// and `on_signal` is the body of its handler of SIGINT and SIGTERM.
fs::path stand_in_agent(const test_support::TempDir& dir, const std::string& on_signal) {
    const fs::path agent = dir / "agent";
    std::ofstream out(agent);
    // Unbuffered writes: a signal that comes during a buffered print would end it.
    out << "#!/usr/bin/python3\n"
           "import os, signal, time\n"
           "def handler(n, f):\n"
           "    "
        << on_signal
        << "\n"
           "for s in (signal.SIGINT, signal.SIGTERM):\n"
           "    signal.signal(s, handler)\n"
           "os.write(1, b'stand-in agent up\\n')\n"
           "while True:\n"
           "    time.sleep(1)\n";
    out.close();
    fs::permissions(agent, fs::perms::owner_all);
    return agent;
}

// Ctrl-C at a terminal reaches the peers too, and the test camera ends by itself then while the
// others ignore it: the clean-up must not wait for good on the peer that has gone. The race
// behind it shows in about one run in twenty.
TEST_F(DemoTest, CtrlCAtATerminalEndsEveryRun) {
    const test_support::TempDir bin("qelvor-demo-agent");
    const fs::path agent = stand_in_agent(bin, "os._exit(0)");
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Demo demo({}, agent.string());
        const auto up = [&] {
            return demo.output().find("stand-in agent up") != std::string::npos;
        };
        eventually([&] { return up() || demo.wait_exit(0ms); }, 120s);
        ASSERT_TRUE(up()) << demo.output();
        demo.interrupt_all();
        // The peers have 5 s each to stop before they are killed.
        const auto status = demo.wait_exit(60s);
        ASSERT_TRUE(status.has_value()) << demo.output();
        EXPECT_EQ(*status, 0) << demo.output();
        ASSERT_TRUE(eventually([&] { return demo.left_running().empty(); }, 10s)) << demo.output();
    }
}

// An agent that will not stop, and a peer that has already ended (as the test camera does when
// Ctrl-C at a terminal reaches it too): the first Ctrl-C is passed on to the agent, and a second
// one ends the demo and everything it started at once, not after the agent's time to stop.
TEST_F(DemoTest, ASecondCtrlCEndsEverythingAtOnce) {
    const test_support::TempDir bin("qelvor-demo-agent");
    const fs::path agent =
        stand_in_agent(bin, "os.write(1, b'stand-in agent ignores a signal\\n')");
    Demo demo({}, agent.string());
    const auto has = [&](const std::string& text) {
        return demo.output().find(text) != std::string::npos;
    };
    eventually([&] { return has("stand-in agent up") || demo.wait_exit(0ms); }, 120s);
    ASSERT_TRUE(has("stand-in agent up")) << demo.output();

    const pid_t camera = demo.running_with("rtsp_server.py");
    ASSERT_NE(camera, 0) << demo.output();
    ::kill(camera, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(camera); }, 20s));

    demo.interrupt();
    ASSERT_TRUE(eventually([&] { return has("stand-in agent ignores"); }, 20s)) << demo.output();
    demo.interrupt();
    // The agent alone is given 20 s to stop after one Ctrl-C.
    const auto status = demo.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << demo.output();
    EXPECT_EQ(*status, 0) << demo.output();
    EXPECT_TRUE(demo.left_running().empty()) << demo.output();
}

}  // namespace
}  // namespace demo_test
