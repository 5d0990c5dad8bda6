#include <gtest/gtest.h>

#include "platform/json/write.hpp"

#include "core/models/mqtt.hpp"

namespace {

using namespace qelvor_core::models::mqtt;
using json = nlohmann::ordered_json;
namespace sys = qelvor_core::models::system;

TEST(MqttModels, ReplyPayload) {
    struct Case {
        ReplyPayload reply;
        std::string text;
    };
    const Case cases[] = {
        {{"r1", "dev", "container_ls", true, json{{"b", 1}, {"a", 0.1f}}},
         R"({"id":"r1","device_id":"dev","action":"container_ls","success":true,"message":{"b":1,"a":0.10000000149011612}})"},
        {{std::nullopt, "dev", "foo", false, json{{"error", "unknown command: foo"}}},
         R"({"device_id":"dev","action":"foo","success":false,"message":{"error":"unknown command: foo"}})"},
        {{"", "dev", "x", true, json("line\n\"q\"")},
         R"({"id":"","device_id":"dev","action":"x","success":true,"message":"line\n\"q\""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json(c.reply), c.text);
}

TEST(MqttModels, CommandStatusBothRoadsAgree) {
    struct Case {
        CommandStatusPayload status;
        std::string text;
    };
    const Case cases[] = {
        {{"m1", "dev", "camera_snapshot", "pending", std::nullopt},
         R"({"message_id":"m1","device_id":"dev","action":"camera_snapshot","status":"pending"})"},
        {{std::nullopt, "dev", "camera_snapshot", "running", std::nullopt},
         R"({"device_id":"dev","action":"camera_snapshot","status":"running"})"},
        {{"m1", "dev", "container_run", "failed", json{{"error", "x"}}},
         R"({"message_id":"m1","device_id":"dev","action":"container_run","status":"failed","message":{"error":"x"}})"},
        {{"m1", "dev", "a", "failed", json(nullptr)},
         R"({"message_id":"m1","device_id":"dev","action":"a","status":"failed","message":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.status), c.text);
        EXPECT_EQ(platform::json::dump(to_value(c.status)), c.text);
    }
}

TEST(MqttModels, Heartbeat) {
    EXPECT_EQ(to_json(Heartbeat{"dev", "edge-1", 1700000000}),
              R"({"device_id":"dev","hostname":"edge-1","timestamp":1700000000})");
    EXPECT_EQ(to_json(Heartbeat{"", "", 18446744073709551615u}),
              R"({"device_id":"","hostname":"","timestamp":18446744073709551615})");
}

TEST(MqttModels, TelemetryKeyOrderAndShortFloats) {
    Telemetry t;
    t.device_id = "dev";
    t.timestamp = 42;
    t.general = {"os", "h", 5, "5s"};
    t.cpu = {"c", 4, 0.1f, std::nullopt};
    t.memory = {10, 5, 5, 50.0f};
    t.swap = {0, 0, 0, 0.0f};
    t.disks = {{"/dev/sda1", "/", 4, 1, 3, 25.0f, 0, 0}};
    t.networks = {};
    t.containers = {{"id1", "web", 0.3f, 1, 2, 50.0f, "0B / 0B", "0B / 0B", 1}};
    const std::string head =
        R"({"device_id":"dev","timestamp":42,)"
        R"("general":{"os_name":"os","os_hostname":"h","os_uptime":5,"os_uptime_display":"5s"},)"
        R"("cpu":{"brand_name":"c","total_cores":4,"usage_percent":0.1},)"
        R"("memory":{"total_memory":10,"occupied_memory":5,"free_memory":5,"usage_percent":50.0},)"
        R"("swap":{"total_memory":0,"occupied_memory":0,"free_memory":0,"usage_percent":0.0},)"
        R"("disks":[{"name":"/dev/sda1","mount_point":"/","total_memory":4,"occupied_memory":1,"free_memory":3,"usage_percent":25.0,"read_bytes":0,"write_bytes":0}],)"
        R"("networks":[],)";
    const std::string tail =
        R"("containers":[{"id":"id1","name":"web","cpu_usage_percent":0.3,"memory_usage_bytes":1,"memory_limit_bytes":2,"memory_usage_percent":50.0,"net_io":"0B / 0B","block_io":"0B / 0B","pids":1}]})";
    EXPECT_EQ(to_json(t), head + tail);

    t.gpu = std::vector<sys::GpuInfo>{{"T4", 8, 2, 6, std::nullopt, 0.1f}};
    EXPECT_EQ(
        to_json(t),
        head +
            R"("gpu":[{"brand_name":"T4","total_memory":8,"occupied_memory":2,"free_memory":6,"temperature":0.1}],)" +
            tail);
    EXPECT_TRUE(json::accept(to_json(t)));
}

}  // namespace
