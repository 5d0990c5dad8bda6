// The agent's child processes end to end: many slow docker runs at once, a docker that never
// returns, arguments holding a NUL, and the environment children are given.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using test_support::Subscriber;
using namespace agent_fixture;

// Two seconds: the burst below starts a hundred processes at once, and on a loaded test machine
// a one-second period is within the noise of the scheduler.
constexpr auto kBurstHeartbeat = 2s;

using test_support::process_running;

class AgentChildrenTest : public ::testing::Test {
  protected:
    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;

    void SetUp() override {
        QELVOR_SKIP_WITHOUT_PRIVATE_RUN();
        backend.set_script({{"routes",
                             {{"POST /fleet-devices/event/token",
                               enroll_answer(broker, kBurstHeartbeat.count())}}}});
    }

    void publish_lines(const std::string& topic, const std::string& lines) {
        auto args = broker.client_args();
        for (auto a : {"-q", "1", "-t", topic.c_str(), "-l"})
            args.push_back(a);
        test_support::mosquitto_detail::run_tool("mosquitto_pub", std::move(args), lines);
    }
};

// The agent's children awaited through their pidfds, or through SIGCHLD on a kernel without
// pidfd_open (a preloaded library makes it fail with ENOSYS).
class AgentChildrenWaitTest : public AgentChildrenTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool without_pidfd() const { return GetParam(); }
    std::map<std::string, std::string> env() const {
        auto env = agent_env(backend);
        if (without_pidfd()) {
            env["LD_PRELOAD"] = QELVOR_PIDFD_REFUSED_LIB;
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        return env;
    }
    // The preloaded library is in the agent (and so its pidfd_open is the one called).
    static bool preloaded(pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::stringstream text;
        text << maps.rdbuf();
        return text.str().find(
                   std::filesystem::path(QELVOR_PIDFD_REFUSED_LIB).filename().string()) !=
               std::string::npos;
    }
};

INSTANTIATE_TEST_SUITE_P(ExitBy, AgentChildrenWaitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sigchld" : "Pidfd"; });

// A hundred docker runs of 2 s each at once: heartbeats keep their period, a short command is
// answered while they run, every run is answered, and the interrupt ends the agent at once.
// Long (about 25 s): two bursts of a hundred runs on a two-second heartbeat.
TEST_P(AgentChildrenWaitTest, HundredSlowContainerRunsStallNothing) {
    constexpr int kRuns = 100;
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(env());
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    EXPECT_EQ(preloaded(agent.pid()), without_pidfd());
    std::ofstream(agent.docker_dir() / "script.json")
        << R"({"run": {"sleep": 2, "stdout": "cid\n"}})";
    ASSERT_TRUE(heartbeats.wait_for(2, 10s)) << agent.log();

    std::string lines;
    for (int i = 0; i < kRuns; ++i)
        lines += R"({"id":"run-)" + std::to_string(i) +
                 R"(","image":"nginx"})"
                 "\n";
    WakeUpProbe probe;
    const auto flood = std::chrono::steady_clock::now();
    publish_lines("/device/dev-1/message/up/container_run/", lines);
    ASSERT_TRUE(agent.wait_for_log("Dispatching async command: container_run", kRuns, 20s))
        << agent.log();
    // Answered by the loop itself (an inline docker call would hold heartbeats by design).
    broker.publish("/device/dev-1/message/up/container_pause/", R"({"id":"other-1"})");
    ASSERT_TRUE(replies.wait_for(kRuns + 1, 60s)) << agent.log();
    const auto done = std::chrono::steady_clock::now();
    const auto beats_so_far = heartbeats.messages().size();
    ASSERT_TRUE(heartbeats.wait_for(beats_so_far + 1, 10s)) << "no heartbeat after the burst";
    probe.stop();

    const auto msgs = replies.messages();
    std::size_t other_at = msgs.size(), succeeded = 0;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const json reply = json::parse(msgs[i].payload);
        if (reply["action"] == "container_pause")
            other_at = i;
        if (reply["action"] == "container_run" && reply["success"] == true)
            ++succeeded;
    }
    EXPECT_EQ(succeeded, static_cast<std::size_t>(kRuns)) << agent.log().substr(0, 20000);
    ASSERT_LT(other_at, msgs.size());
    EXPECT_LT(other_at, msgs.size() - 1) << "the other command waited for every run";

    // Every gap between heartbeats over the whole burst stays within two periods, plus three
    // wake-ups (the agent's timer, the broker's, the subscriber's) as late as the probe saw: well
    // short of the 6 s and more that the spawns made when they held the loop.
    EXPECT_TRUE(heartbeat_gaps_within(heartbeats.messages(), flood, done,
                                      2 * kBurstHeartbeat + 3 * probe.worst(), probe.worst()));

    // Runs in flight again, each a minute long this time; the interrupt does not wait for them.
    std::ofstream(agent.docker_dir() / "script.json")
        << R"({"run": {"sleep": 60, "stdout": "cid\n"}})";
    publish_lines("/device/dev-1/message/up/container_run/", lines);
    ASSERT_TRUE(agent.wait_for_log("Dispatching async command: container_run", 2 * kRuns, 20s));
    const auto interrupted = std::chrono::steady_clock::now();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
    EXPECT_EQ(agent.count_in_log("Shutting down ..."), 1u);
}

// An inline command whose docker never returns: SIGINT or SIGTERM still ends the agent at once,
// the way an interrupt always does, and the child goes with it.
TEST_F(AgentChildrenTest, SignalsEndAnInlineCommandThatNeverReturns) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
        AgentProcess agent(agent_env(backend));
        ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
        std::ofstream(agent.docker_dir() / "script.json") << R"({"stop": {"sleep": 3600}})";
        broker.publish("/device/dev-1/message/up/container_stop/", R"({"container":"web"})");
        ASSERT_TRUE(agent.wait_for_log("Stopping container web")) << agent.log();
        pid_t child = 0;
        for (int i = 0; i < 1000 && child == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            child = test_support::fake_docker_pid(agent.docker_dir(), "stop");
        }
        ASSERT_GT(child, 0);
        EXPECT_TRUE(process_running(child));

        const auto signalled = std::chrono::steady_clock::now();
        agent.signal(sig);
        EXPECT_EQ(agent.wait_exit(30s), 0) << agent.log();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
        EXPECT_EQ(agent.count_in_log("Shutting down ..."), 1u) << agent.log();
        EXPECT_TRUE(test_support::wait_until([&] { return !process_running(child); }, 10s, 20ms))
            << "docker outlived the agent";
        EXPECT_TRUE(replies.messages().empty());
    }
}

TEST_F(AgentChildrenTest, NulInAnArgumentIsRefusedWithAnErrorReply) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    std::ofstream(agent.docker_dir() / "state.json")
        << R"({"containers":[{"id":"c0ffee000001","name":"a","image":"nginx","labels":{},"state":"running"}]})";
    broker.publish("/device/dev-1/message/up/container_stop/",
                   R"({"id":"n1","container":"a\u0000b"})");
    ASSERT_TRUE(replies.wait_for(1, 10s)) << agent.log();
    const json reply = json::parse(replies.messages()[0].payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"]["error"],
              "command execution failed: failed to execute: an argument holds a NUL character");
    for (const auto& call : agent.docker_calls())
        EXPECT_FALSE(call.starts_with(R"(["stop")")) << call;
}

// The device token, the registry password and the backend URL's userinfo never reach a child's
// environment, whichever part of the agent starts it (registry login, telemetry, container
// commands), under whatever name they stand.
TEST_F(AgentChildrenTest, ChildrenGetNoSecrets) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    auto env = agent_env(backend);
    env["QELVOR_DOCKER_REGISTRY"] = "registry.example:5000";
    env["QELVOR_DOCKER_REGISTRY_USER"] = "robot";
    env["QELVOR_DOCKER_REGISTRY_PASSWORD"] = "s3cret-pw";
    // Named by no list: a backend URL with userinfo, and a copy of a secret under another name.
    std::string backend_url = env["QELVOR_BACKEND_BASE_URL"];
    backend_url.insert(backend_url.find("://") + 3, "fleet:B4ckend-pw@");
    env["QELVOR_BACKEND_BASE_URL"] = backend_url;
    env["QELVOR_TEST_TOKEN_COPY"] = "device-secret";
    AgentProcess agent(env);
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    broker.publish("/device/dev-1/message/up/container_ls/", R"({"id":"l1"})");
    ASSERT_TRUE(replies.wait_for(1, 10s)) << agent.log();

    // Each part of the agent calls in its own time (telemetry's stats among them): wait until
    // every call has been seen and each has written its environment line.
    std::vector<std::string> calls;
    std::vector<json> environs;
    std::set<std::string> verbs;
    const auto all_seen = [&] {
        std::ifstream in(agent.docker_dir() / "environ.jsonl");
        environs.clear();
        for (std::string line; std::getline(in, line);)
            environs.push_back(json::parse(line));
        calls = agent.docker_calls();
        verbs.clear();
        for (const auto& c : calls)
            verbs.insert(json::parse(c)[0].get<std::string>());
        return environs.size() == calls.size() && verbs.count("login") && verbs.count("ps") &&
               verbs.count("stats");
    };
    EXPECT_TRUE(test_support::wait_until(all_seen, 20s)) << agent.log();
    ASSERT_EQ(environs.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto names = environs[i].get<std::vector<std::string>>();
        EXPECT_EQ(std::count(names.begin(), names.end(), "QELVOR_DEVICE_TOKEN"), 0) << calls[i];
        EXPECT_EQ(std::count(names.begin(), names.end(), "QELVOR_DOCKER_REGISTRY_PASSWORD"), 0)
            << calls[i];
        EXPECT_EQ(std::count(names.begin(), names.end(), "QELVOR_DOCKER_REGISTRY_USER"), 1)
            << calls[i];
        EXPECT_EQ(std::count(names.begin(), names.end(), "QELVOR_BACKEND_BASE_URL"), 0) << calls[i];
        EXPECT_EQ(std::count(names.begin(), names.end(), "QELVOR_TEST_TOKEN_COPY"), 0) << calls[i];
    }
    EXPECT_EQ(agent.log().find("B4ckend-pw"), std::string::npos) << agent.log();
    EXPECT_EQ(verbs.count("login"), 1u);
    EXPECT_EQ(verbs.count("ps"), 1u);  // container_ls and the reconciler's listing
    EXPECT_EQ(verbs.count("stats"), 1u);
    EXPECT_EQ(
        calls[0],
        R"(["login", "registry.example:5000", "-u", "robot", "--password-stdin", "<stdin:9 bytes>"])");
}

}  // namespace
