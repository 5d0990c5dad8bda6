// The agent against real peers on loopback: mosquitto with a password file, the scripted fleet
// backend and the fake docker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/agent_fixture.hpp"
#include "support/agent_process.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::Backend;
using test_support::Mosquitto;
using test_support::Subscriber;
using namespace agent_fixture;

// Debug logging, and the backend's URL with a trailing slash (the paths asked for stay the same).
std::map<std::string, std::string> slashed_agent_env(const Backend& backend) {
    auto env = agent_env(backend, "debug,paho_mqtt_c=info");
    env["QELVOR_BACKEND_BASE_URL"] += "/";
    return env;
}

class AgentTest : public ::testing::Test {
  protected:
    Mosquitto broker{{.users = {{kDevice, kToken}}}};
    Backend backend;

    void SetUp() override {
        QELVOR_SKIP_WITHOUT_PRIVATE_RUN();
        backend.set_script(
            {{"routes", {{"POST /fleet-devices/event/token", enroll_answer(broker)}}}});
    }
};

TEST_F(AgentTest, EnrollsConnectsHeartbeatsAndShutsDownOnInterrupt) {
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    ASSERT_TRUE(heartbeats.wait_for(2, 10s)) << agent.log();

    const auto msgs = heartbeats.messages();
    const json hb = json::parse(msgs[0].payload);
    EXPECT_EQ(msgs[0].qos, 0);
    EXPECT_FALSE(msgs[0].retained);
    ASSERT_EQ(hb.size(), 3u);
    auto it = hb.begin();
    EXPECT_EQ(it.key(), "device_id");
    EXPECT_EQ(*it, kDevice);
    EXPECT_EQ((++it).key(), "hostname");
    EXPECT_EQ((++it).key(), "timestamp");
    EXPECT_GT(hb["timestamp"].get<std::uint64_t>(), 1'700'000'000u);

    const auto requests = backend.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/fleet-devices/event/token");
    EXPECT_EQ(Backend::header(requests[0], "Authorization"), "Bearer device-secret");
    EXPECT_EQ(requests[0]["body"], R"({"agent_version":"0.17.3"})");

    const std::string log = agent.log();
    EXPECT_NE(log.find("Listening on: /device/dev-1/message/up/+/"), std::string::npos);
    EXPECT_NE(log.find("Heartbeat on: /device/dev-1/message/down/heartbeat/ (interval: 1s)"),
              std::string::npos);
    EXPECT_NE(log.find("Telemetry on: /device/dev-1/message/down/telemetry/ (interval: 3600s)"),
              std::string::npos);
    EXPECT_EQ(log.find("device-secret"), std::string::npos) << "device token in the log";
    EXPECT_EQ(log.find(kToken), std::string::npos) << "access token in the log";

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.log();
    EXPECT_TRUE(agent.wait_for_log("Shutting down ..."));
}

// What is under the host's /run/qelvor-client: each entry with its size and modification time.
std::string host_marker_dir() {
    namespace fs = std::filesystem;
    const fs::path dir = "/run/qelvor-client";
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return "absent";
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code ignored;
        entries.push_back(
            e.path().filename().string() + " " + std::to_string(fs::file_size(e.path(), ignored)) +
            " " +
            std::to_string(fs::last_write_time(e.path(), ignored).time_since_epoch().count()));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries)
        out += e + "\n";
    return out;
}

TEST_F(AgentTest, ReadinessMarkerIsWrittenUnderTheAgentsOwnRunOnly) {
    const std::string host_before = host_marker_dir();
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    const auto marker = agent.run_dir() / "qelvor-client" / "ready";
    std::string content;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         content.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        std::ifstream in(marker);
        std::getline(in, content, '\0');
    }
    EXPECT_EQ(content.rfind("version=0.17.3\nready_at=", 0), 0u) << content << agent.log();
    // Heartbeats refresh the marker: give them the chance to reach the host's.
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    ASSERT_TRUE(heartbeats.wait_for(1, 10s)) << agent.log();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), 0) << agent.log();
    EXPECT_EQ(host_marker_dir(), host_before);
}

TEST_F(AgentTest, RefusedTokenIsRetriedWithoutContactingTheBroker) {
    backend.set_script(
        {{"routes",
          {{"POST /fleet-devices/event/token", {{"status", 401}, {"body", "bad token"}}}}}});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log(
        "Enrollment failed: device token exchange failed (401 Unauthorized): bad token; "
        "retrying in 10s"))
        << agent.log();
    EXPECT_EQ(agent.count_in_log("Connecting"), 0u);
    EXPECT_FALSE(agent.wait_exit(500ms).has_value());
}

TEST_F(AgentTest, DeviceIdUnfitForTopicsCountsAsFailedEnrollment) {
    json answer = enroll_answer(broker);
    answer["json"]["device_id"] = "+";
    backend.set_script({{"routes", {{"POST /fleet-devices/event/token", answer}}}});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(
        agent.wait_for_log("Enrollment failed: device id from backend is not usable in a topic"))
        << agent.log();
    EXPECT_EQ(agent.count_in_log("Enrolled as device"), 0u);
}

TEST_F(AgentTest, UnreachableBrokerEndsTheProcess) {
    json answer = enroll_answer(broker);
    answer["json"]["broker_port"] = 1;
    backend.set_script({{"routes", {{"POST /fleet-devices/event/token", answer}}}});
    AgentProcess agent(slashed_agent_env(backend));
    EXPECT_EQ(agent.wait_exit(30s), 1) << agent.log();
    EXPECT_NE(agent.log().find("Error: MQTT client error"), std::string::npos) << agent.log();
}

TEST_F(AgentTest, CommandsAreAnsweredOnTheReplyTopic) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    broker.publish("/device/dev-1/message/up/Foo-Bar/", R"({"id":"r1","password":"hunter2"})");
    broker.publish("/device/dev-1/message/up/foo/", R"({"id":42})");
    ASSERT_TRUE(replies.wait_for(2, 10s)) << agent.log();
    const auto msgs = replies.messages();
    EXPECT_EQ(msgs[0].topic, "/device/dev-1/message/up/foo_bar/reply");
    EXPECT_EQ(msgs[0].payload,
              R"({"id":"r1","device_id":"dev-1","action":"foo_bar","success":false,)"
              R"("message":{"error":"unknown command: foo_bar"}})");
    EXPECT_EQ(msgs[0].qos, 1);
    EXPECT_EQ(msgs[1].payload, R"({"device_id":"dev-1","action":"foo","success":false,)"
                               R"("message":{"error":"unknown command: foo"}})");
    const std::string log = agent.log();
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("Command failed: unknown command: foo_bar"), std::string::npos);
}

TEST_F(AgentTest, ResubscribesAfterBrokerRestart) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    broker.restart();
    ASSERT_TRUE(agent.wait_for_log("Connection lost, waiting for auto-reconnect ...", 1, 20s))
        << agent.log();
    ASSERT_TRUE(agent.wait_for_log("Reconnected to broker, resubscribing", 1, 30s)) << agent.log();
    Subscriber again(broker, {"/device/dev-1/message/up/+/reply"});
    broker.publish("/device/dev-1/message/up/x/", "{}");
    ASSERT_TRUE(again.wait_for(1, 10s)) << agent.log();
}

TEST_F(AgentTest, TokenRefreshReconnectsWithTheNewPassword) {
    // The first answer expires at once, so the first refresh tick re-enrolls.
    backend.set_script({{"routes",
                         {{"POST /fleet-devices/event/token",
                           json::array({enroll_answer(broker, 1, kToken, 0),
                                        enroll_answer(broker, 1, "tok-2", 3600)})}}}});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    broker.set_password(kDevice, "tok-2");
    broker.reload();
    ASSERT_TRUE(agent.wait_for_log("Access token refreshed and MQTT reconnected", 1, 30s))
        << agent.log();
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    ASSERT_TRUE(heartbeats.wait_for(1, 10s)) << agent.log();
    EXPECT_EQ(agent.log().find("tok-2"), std::string::npos);
}

TEST_F(AgentTest, RegistryLoginPassesThePasswordOnStandardInput) {
    auto env = slashed_agent_env(backend);
    env["QELVOR_DOCKER_REGISTRY"] = "registry.example:5000//";
    env["QELVOR_DOCKER_REGISTRY_USER"] = "robot";
    env["QELVOR_DOCKER_REGISTRY_PASSWORD"] = "s3cret-pw";
    AgentProcess agent(env);
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    const auto calls = agent.docker_calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(
        calls[0],
        R"(["login", "registry.example:5000", "-u", "robot", "--password-stdin", "<stdin:9 bytes>"])");
    EXPECT_NE(agent.log().find("Docker registry login succeeded"), std::string::npos);
    EXPECT_EQ(agent.log().find("s3cret-pw"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(AgentTest, ContainerCommandsRunThroughDockerAndLongOnesReportTheirStatus) {
    Subscriber replies(
        broker, {"/device/dev-1/message/up/+/reply", "/device/dev-1/message/down/container_run/"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();

    broker.publish(
        "/device/dev-1/message/up/container_run/",
        R"x({"id":"r7","image":"nginx","tag":"1.25","name":"x; touch /tmp/pwned $(id)",)x"
        R"("env":["DB_PASSWORD=hunter2"]})");
    ASSERT_TRUE(replies.wait_for(3, 15s)) << agent.log();
    auto msgs = replies.messages();
    EXPECT_EQ(msgs[0].topic, "/device/dev-1/message/down/container_run/");
    EXPECT_EQ(
        msgs[0].payload,
        R"({"message_id":"r7","device_id":"dev-1","action":"container_run","status":"pending"})");
    EXPECT_EQ(msgs[1].topic, "/device/dev-1/message/down/container_run/");
    const json running = json::parse(msgs[1].payload);
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["message"]["image"], "nginx:1.25");
    EXPECT_EQ(msgs[2].topic, "/device/dev-1/message/up/container_run/reply");
    const json reply = json::parse(msgs[2].payload);
    EXPECT_EQ(reply["id"], "r7");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["message"]["name"], "x; touch /tmp/pwned $(id)");

    const auto calls = agent.docker_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        R"x(["run", "-d", "--name", "x; touch /tmp/pwned $(id)", "-e", )x"
                        R"("DB_PASSWORD=hunter2", "nginx:1.25"])"),
              calls.end());
    EXPECT_EQ(agent.log().find("hunter2"), std::string::npos) << "env value in the log";

    broker.publish("/device/dev-1/message/up/container_ls/", R"({"id":"l1"})");
    ASSERT_TRUE(replies.wait_for(4, 10s)) << agent.log();
    const json ls = json::parse(replies.messages()[3].payload);
    EXPECT_EQ(ls["action"], "container_ls");
    EXPECT_EQ(ls["message"]["count"], 1);
    EXPECT_EQ(ls["message"]["containers"][0]["Image"], "nginx:1.25");
}

TEST_F(AgentTest, AppsStateOnlyPokesTheReconciler) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    broker.publish("/device/dev-1/message/up/apps_state/", R"({"id":"a1"})");
    broker.publish("/device/dev-1/message/up/zzz/", R"({})");
    ASSERT_TRUE(replies.wait_for(1, 10s)) << agent.log();
    std::this_thread::sleep_for(300ms);
    const auto msgs = replies.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, "/device/dev-1/message/up/zzz/reply");
}

// Publishes one message per line, all at once, through one mosquitto_pub.
void publish_lines(const Mosquitto& broker, const std::string& topic, const std::string& lines) {
    auto args = broker.client_args();
    args.insert(args.end(), {"-q", "1", "-t", topic, "-l"});
    test_support::mosquitto_detail::run_tool("mosquitto_pub", std::move(args), lines);
}

// The "id" of every reply, sorted.
std::vector<std::string> reply_ids(const Subscriber& replies) {
    std::vector<std::string> ids;
    for (const auto& m : replies.messages())
        ids.push_back(json::parse(m.payload).value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Peak resident memory of a process, in KiB, from /proc/<pid>/status.
std::size_t peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6));
    }
    return 0;
}

TEST_F(AgentTest, HeartbeatsKeepGoingAndEveryCommandIsAnsweredThroughASlowFlood) {
    Subscriber heartbeats(broker, {"/device/dev-1/message/down/heartbeat/"}, 0);
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    // Each inline docker call takes a while (the fake starts a Python interpreter), so the
    // slow commands take several heartbeat periods to work off; heartbeats go out meanwhile,
    // and the quick commands behind them, beyond the stream's 128, wait in the MQTT library
    // instead of being lost.
    std::ofstream(agent.docker_dir() / "script.json") << R"({"logs": {"stdout": "x\n"}})";
    std::string slow;
    for (int i = 0; i < 15; ++i)
        slow += R"({"container":"c","id":"s)" + std::to_string(i) + "\"}\n";
    std::string quick;
    for (int i = 0; i < 285; ++i)
        quick += R"({"id":"q)" + std::to_string(i) + "\"}\n";
    const auto before = heartbeats.messages().size();
    publish_lines(broker, "/device/dev-1/message/up/container_logs/", slow);
    publish_lines(broker, "/device/dev-1/message/up/quick/", quick);
    EXPECT_TRUE(
        agent.wait_for_log("Input stream full. Holding back messages until there is room", 1, 10s));
    ASSERT_TRUE(heartbeats.wait_for(before + 3, 20s)) << agent.log();
    ASSERT_TRUE(replies.wait_for(300, 30s)) << replies.messages().size();
    EXPECT_EQ(reply_ids(replies).size(), 300u);
    EXPECT_EQ(agent.count_in_log("Losing messages"), 0u);
    EXPECT_EQ(agent.count_in_log("Connection lost"), 0u);
    EXPECT_FALSE(agent.wait_exit(100ms).has_value());
}

TEST_F(AgentTest, EveryCommandOfABurstIsAnsweredWithMemoryBounded) {
    // A burst of 2000 comes faster than any client takes it in, so the broker queues for the
    // agent; mosquitto's default drops what exceeds 1000 queued messages per client.
    Mosquitto broker{{.users = {{kDevice, kToken}}, .extra_config = {"max_queued_messages 0"}}};
    backend.set_script({{"routes", {{"POST /fleet-devices/event/token", enroll_answer(broker)}}}});
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    std::vector<std::string> expected;
    std::size_t warnings = 0;
    for (const int burst : {500, 2000}) {
        std::string lines;
        for (int i = 0; i < burst; ++i) {
            const std::string id = std::to_string(burst) + "-" + std::to_string(i);
            lines += R"({"id":")" + id + "\"}\n";
            expected.push_back(id);
        }
        publish_lines(broker, "/device/dev-1/message/up/flood/", lines);
        ASSERT_TRUE(replies.wait_for(expected.size(), 30s))
            << burst << ": " << replies.messages().size() << " replies";
        EXPECT_EQ(agent.count_in_log("Input stream full. Holding back"), ++warnings) << burst;
        std::this_thread::sleep_for(2100ms);  // the next burst is a new one
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reply_ids(replies), expected);
    EXPECT_EQ(agent.count_in_log("Losing messages"), 0u);
    EXPECT_EQ(agent.count_in_log("Connection lost"), 0u);
    // Held messages stay in the MQTT library, a few hundred bytes each.
    EXPECT_LT(peak_rss_kib(agent.pid()), 64u * 1024) << "peak resident memory";
    EXPECT_FALSE(agent.wait_exit(100ms).has_value());
}

TEST_F(AgentTest, PeerTextCannotForgeLogLinesAndLargePayloadsAndResultsAreCut) {
    Subscriber replies(broker, {"/device/dev-1/message/up/+/reply"});
    AgentProcess agent(slashed_agent_env(backend));
    ASSERT_TRUE(agent.wait_for_log("Device dev-1 ready")) << agent.log();
    const std::string big_output(1024 * 1024, 'o');
    std::ofstream(agent.docker_dir() / "script.json")
        << json{{"logs", {{"stdout", big_output}}}}.dump();

    const std::string forged = "[2026-01-01T00:00:00Z INFO  qelvor_client] Device pwned";
    broker.publish("/device/dev-1/message/up/foo/", "not json\n" + forged + "\x1b[2J");
    // JSON, which is logged as it is but for its secrets (text that does not parse is masked).
    broker.publish("/device/dev-1/message/up/foo/",
                   R"({"note":")" + std::string(10 * 1024 * 1024 - 11, 'p') + R"("})");
    broker.publish("/device/dev-1/message/up/container_logs/", R"({"container":"c"})");
    // On a loaded machine the 10 MiB message's reply has come 17 s after the one before it: what
    // this checks is the text, not the time.
    ASSERT_TRUE(replies.wait_for(3, 60s)) << agent.log().substr(0, 20000);
    // The container's whole output still goes back to the sender.
    EXPECT_GT(replies.messages()[2].payload.size(), big_output.size());

    const std::string log = agent.log();
    EXPECT_LT(log.size(), 200u * 1024) << "whole payloads or results logged";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("[")) << line.substr(0, 200);
        EXPECT_FALSE(line.starts_with(forged)) << "forged line";
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_NE(log.find("Received on '/device/dev-1/message/up/foo/': *** ***\\n"
                       "[***:***:*** ***  ***] *** ***[***\n"),
              std::string::npos)
        << log.substr(0, 20000);
    EXPECT_NE(log.find(R"(Received on '/device/dev-1/message/up/foo/': {"note":")" +
                       std::string(4096 - 9, 'p') + "... (10485760 bytes in total)\n"),
              std::string::npos);
    const auto result = log.find("[container_logs] succeeded: ");
    ASSERT_NE(result, std::string::npos);
    const auto end = log.find('\n', result);
    EXPECT_NE(log.substr(result, end - result).find("bytes in total)"), std::string::npos);
    EXPECT_LT(end - result, 4200u);
}

}  // namespace
