#include <gtest/gtest.h>

#include "core/models/apps.hpp"

namespace {

using namespace qelvor_core::models::apps;

DesiredApp minimal(std::string uuid) {
    DesiredApp a;
    a.app_uuid = std::move(uuid);
    a.container_name = "web";
    a.desired_state = "running";
    a.config_version = "v1";
    return a;
}

TEST(AppsReaders, Documents) {
    DesiredApp rich = minimal("u2");
    rich.app_type = "docker";
    rich.image = "nginx";
    rich.tag = "1.25";
    rich.env = {"A=1"};
    rich.ports = {"80:80"};
    rich.volumes = {"/d:/d"};
    rich.gpus = "all";
    rich.restart = "";
    rich.labels = {{"a", "2"}, {"b", "1"}};
    DesiredApp from_array = minimal("u3");
    from_array.image = "img";

    struct Case {
        const char* text;
        DesiredAppsDoc doc;
    };
    const Case cases[] = {
        {R"({"revision": "r1"})", {"r1", {}}},
        {R"(["r1"])", {"r1", {}}},
        {R"({"revision": "r1", "apps": [], "extra": {"nested": [1, [2]]}})", {"r1", {}}},
        {R"({"apps": [{"config_version": "v1", "desired_state": "running", "container_name": "web",
                       "app_uuid": "u1", "gpus": null, "unknown": [{}]}], "revision": "r2"})",
         {"r2", {minimal("u1")}}},
        {R"({"revision": "r3", "apps": [
              {"app_uuid": "u2", "app_type": "docker", "container_name": "web",
               "desired_state": "running", "image": "nginx", "tag": "1.25", "config_version": "v1",
               "env": ["A=1"], "ports": ["80:80"], "volumes": ["/d:/d"], "gpus": "all",
               "restart": "", "labels": {"b": "1", "a": "x", "a": "2"}},
              ["u3", "", "web", "running", "img", "", "v1"]]})",
         {"r3", {rich, from_array}}},
    };
    for (const auto& c : cases) {
        auto r = read_desired_apps_doc(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.doc) << c.text;
    }
}

TEST(AppsReaders, RejectsTheWholeDocument) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"apps": []})", "missing field `revision` at line 1 column 12"},
        {R"({"revision": "r", "apps": [
{"app_uuid": "u1", "container_name": "a", "desired_state": "running", "config_version": "1"},
{"app_uuid": "u2", "container_name": "b", "desired_state": "running"}]})",
         "missing field `config_version` at line 3 column 69"},
        {R"({"revision": "r", "apps": [{"app_uuid": "u", "container_name": "a"}]})",
         "missing field `desired_state` at line 1 column 67"},
        {R"({"revision": "r", "apps": [{"app_uuid": "u", "app_uuid": "v"}]})",
         "duplicate field `app_uuid` at line 1 column 55"},
        {R"({"revision": "r", "apps": [{"tag": null}]})",
         "invalid type: null, expected a string at line 1 column 39"},
        {R"({"revision": "r", "apps": [{"env": null}]})",
         "invalid type: null, expected a sequence at line 1 column 39"},
        {R"({"revision": "r", "apps": [{"labels": {"a": 1}}]})",
         "invalid type: integer `1`, expected a string at line 1 column 45"},
        {R"({"revision": "r", "apps": [{"labels": ["a"]}]})",
         "invalid type: sequence, expected a map at line 1 column 38"},
        {R"({"revision": "r", "apps": [["u", "", "web", "running", "img", ""]]})",
         "invalid length 6, expected struct DesiredApp with 13 elements at line 1 column 65"},
        {"[]",
         "invalid length 0, expected struct DesiredAppsDoc with 2 elements at line 1 column 2"},
        {R"(["r", [], 1])", "trailing characters at line 1 column 11"},
        {R"({"revision": "r", "apps": {}})",
         "invalid type: map, expected a sequence at line 1 column 26"},
        {R"({"revision": "r", "apps": ["x"]})",
         "invalid type: string \"x\", expected struct DesiredApp at line 1 column 30"},
        {"null", "invalid type: null, expected struct DesiredAppsDoc at line 1 column 4"},
        {R"({"revision": 7})", "invalid type: integer `7`, expected a string at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = read_desired_apps_doc(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

TEST(AppsReaders, StateFileFormReadsBack) {
    DesiredApp a = minimal("u1");
    a.labels = {{"vobe.managed", "true"}, {"a", "\"quoted\"\n"}};
    a.restart = "unless-stopped";
    DesiredApp b = minimal("u2");
    b.env = {"X=\xc3\xa9"};
    b.gpus = "";
    const DesiredAppsDoc doc{"rev", {a, b}};
    auto back = read_desired_apps_doc(to_pretty_json(doc));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, doc);
    EXPECT_FALSE(back->apps[0].gpus);
    EXPECT_EQ(back->apps[1].gpus, "");
}

}  // namespace
