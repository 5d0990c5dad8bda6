#include <gtest/gtest.h>

#include "platform/json/write.hpp"

#include "core/models/apps.hpp"

namespace {

using namespace qelvor_core::models::apps;
using json = nlohmann::ordered_json;

TEST(AppsWriters, StateFileFormWritesEveryField) {
    DesiredApp app;
    app.app_uuid = "u1";
    app.container_name = "web";
    app.desired_state = "running";
    app.config_version = "3";
    app.restart = "always";
    app.labels = {{"b", "2"}, {"a", "1"}};
    const DesiredAppsDoc doc{"rev7", {app}};
    EXPECT_EQ(to_pretty_json(doc), R"({
  "revision": "rev7",
  "apps": [
    {
      "app_uuid": "u1",
      "app_type": "",
      "container_name": "web",
      "desired_state": "running",
      "image": "",
      "tag": "",
      "config_version": "3",
      "env": [],
      "ports": [],
      "volumes": [],
      "gpus": null,
      "restart": "always",
      "labels": {
        "a": "1",
        "b": "2"
      }
    }
  ]
})");
    EXPECT_EQ(to_pretty_json(DesiredAppsDoc{}), "{\n  \"revision\": \"\",\n  \"apps\": []\n}");
    EXPECT_EQ(
        platform::json::dump(to_value(DesiredApp{})),
        R"({"app_uuid":"","app_type":"","container_name":"","desired_state":"","image":"","tag":"","config_version":"","env":[],"ports":[],"volumes":[],"gpus":null,"restart":null,"labels":{}})");
}

TEST(AppsWriters, ObservationsAndReport) {
    const AppObservation bare{"u1", "web", "running", {}, {}, {}, {}};
    EXPECT_EQ(platform::json::dump(to_value(bare)),
              R"({"app_uuid":"u1","container_name":"web","observed_state":"running"})");
    const AppObservation some{
        "u2", "db", "error", std::nullopt, "pg:16", std::nullopt, json("pull failed")};
    EXPECT_EQ(
        platform::json::dump(to_value(some)),
        R"({"app_uuid":"u2","container_name":"db","observed_state":"error","image":"pg:16","error":"pull failed"})");
    const AppObservation full{"u3", "c", "stopped", "v1", "img", "abc123", json("e")};
    EXPECT_EQ(
        platform::json::dump(to_value(full)),
        R"({"app_uuid":"u3","container_name":"c","observed_state":"stopped","config_version":"v1","image":"img","container_id":"abc123","error":"e"})");

    EXPECT_EQ(
        platform::json::dump(to_value(AppsStateReport{"dev", "r1", 1700000000, {bare, some}})),
        R"({"device_id":"dev","revision":"r1","timestamp":1700000000,"apps":[)"
        R"({"app_uuid":"u1","container_name":"web","observed_state":"running"},)"
        R"({"app_uuid":"u2","container_name":"db","observed_state":"error","image":"pg:16","error":"pull failed"}]})");
    EXPECT_EQ(platform::json::dump(to_value(AppsStateReport{})),
              R"({"device_id":"","revision":"","timestamp":0,"apps":[]})");
}

}  // namespace
