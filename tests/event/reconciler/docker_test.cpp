// The reconciler's container listing and operations: parsing, exact argument vectors, and the
// name-conflict retry against the stateful fake docker.
#include "event/reconciler/docker.hpp"

#include <gtest/gtest.h>

#include "event/reconciler/support.hpp"
#include "platform/error.hpp"

namespace reconciler_test {
namespace {

using event::reconciler::docker::ActualContainer;
using event::reconciler::docker::container_id_of;
using event::reconciler::docker::parse_labels;
using event::reconciler::docker::parse_listing;
using event::reconciler::docker::run_args;
using qelvor_core::models::apps::DesiredApp;
namespace docker = event::reconciler::docker;
using Labels = std::map<std::string, std::string>;

TEST(ReconcilerDocker, LabelTextBecomesAMap) {
    const struct {
        const char* text;
        Labels want;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1,b=x=y", {{"a", "1"}, {"b", "x=y"}}},  // value keeps every later "="
        {"a=,b", {{"a", ""}}},                      // piece without "=" ignored
        {"a=1,,b=2", {{"a", "1"}, {"b", "2"}}},     // empty piece ignored
        {" a = 1 ", {{" a ", " 1 "}}},              // nothing trimmed
        {"a=1,a=2", {{"a", "2"}}},                  // later wins
        {"=v", {{"", "v"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_labels(c.text), c.want) << c.text;
}

TEST(ReconcilerDocker, ListingLinesBecomeContainersByName) {
    const std::string output =
        "{\"Names\":\"web\",\"ID\":\"id1\",\"Image\":\"nginx:1\",\"State\":\"running\","
        "\"Labels\":\"vobe.managed=true,vobe.app_uuid=u1\"}\r\n"
        "not json\n"
        "\n"
        "{\"ID\":\"nameless\"}\n"
        "{\"Names\":\"\",\"ID\":\"empty name\"}\n"
        "{\"Names\":7,\"ID\":\"numeric name\"}\n"
        "[\"Names\",\"web\"]\n"
        "{\"Names\":\"db\",\"ID\":\"id2\",\"Image\":3,\"State\":\"exited\",\"Labels\":null}\n"
        "{\"Names\":\"paused\",\"ID\":\"id3\",\"State\":\"paused\"}\n"
        "{\"Names\":\"a,b\",\"ID\":\"id4\",\"State\":\"Running\"}\n"
        "{\"Names\":\"db\",\"ID\":\"id5\",\"Image\":\"pg\",\"State\":\"running\"}";
    const auto got = parse_listing(output);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.at("web"),
              (ActualContainer{"id1", "web", "nginx:1",
                               Labels{{"vobe.managed", "true"}, {"vobe.app_uuid", "u1"}}, true}));
    // The later line of a name wins.
    EXPECT_EQ(got.at("db"), (ActualContainer{"id5", "db", "pg", {}, true}));
    EXPECT_FALSE(got.at("paused").running);
    EXPECT_FALSE(got.at("a,b").running);  // the whole Names text, and only "running" runs
    EXPECT_TRUE(parse_listing("").empty());
}

DesiredApp base_app() {
    DesiredApp a;
    a.app_uuid = "u1";
    a.container_name = "web";
    a.desired_state = "running";
    a.image = "nginx";
    a.tag = "1.25";
    a.config_version = "c1";
    return a;
}

TEST(ReconcilerDocker, RunArgumentVectors) {
    struct Case {
        const char* what;
        std::function<void(DesiredApp&)> change;
        Argv want;
    };
    const Case cases[] = {
        {"bare app", [](DesiredApp&) {}, {"run", "-d", "--name", "web", "nginx:1.25"}},
        {"empty tag: the image alone",
         [](DesiredApp& a) { a.tag.clear(); },
         {"run", "-d", "--name", "web", "nginx"}},
        {"empty image with a tag",
         [](DesiredApp& a) { a.image.clear(); },
         {"run", "-d", "--name", "web", ":1.25"}},
        {"labels in key order",
         [](DesiredApp& a) {
             a.labels = {{"b", "2"}, {"a", "x=1"}};
         },
         {"run", "-d", "--name", "web", "--label", "a=x=1", "--label", "b=2", "nginx:1.25"}},
        {"empty gpus and restart left out",
         [](DesiredApp& a) {
             a.gpus = "";
             a.restart = "";
         },
         {"run", "-d", "--name", "web", "nginx:1.25"}},
        {"one empty port entry",
         [](DesiredApp& a) { a.ports = {""}; },
         {"run", "-d", "--name", "web", "-p", "", "nginx:1.25"}},
        {"everything, in order",
         [](DesiredApp& a) {
             a.labels = {{"vobe.managed", "true"}};
             a.gpus = "all";
             a.restart = "unless-stopped";
             a.ports = {"80:80", "443:443"};
             a.env = {"A=1", ""};
             a.volumes = {"/data:/data"};
         },
         {"run",       "-d",
          "--name",    "web",
          "--label",   "vobe.managed=true",
          "--gpus",    "all",
          "--restart", "unless-stopped",
          "-p",        "80:80",
          "-p",        "443:443",
          "-e",        "A=1",
          "-e",        "",
          "-v",        "/data:/data",
          "nginx:1.25"}},
        {"nothing escaped",
         [](DesiredApp& a) { a.container_name = "a b;rm -rf /"; },
         {"run", "-d", "--name", "a b;rm -rf /", "nginx:1.25"}},
    };
    for (const auto& c : cases) {
        DesiredApp a = base_app();
        c.change(a);
        EXPECT_EQ(run_args(a), c.want) << c.what;
    }
}

TEST(ReconcilerDocker, ContainerIdIsTheFirstLineTrimmed) {
    EXPECT_EQ(container_id_of("abc\r\nwarning"), "abc");
    EXPECT_EQ(container_id_of("abc\nsecond"), "abc");
    EXPECT_EQ(container_id_of(" abc \t"), "abc");
    EXPECT_EQ(container_id_of(""), "");
    EXPECT_EQ(container_id_of("\nabc"), "");
}

std::string failed_text(int code, std::string_view stderr_text) {
    return "command execution failed: {\"exit_code\":" + std::to_string(code) +
           ",\"stdout\":\"\",\"stderr\":\"" + std::string(stderr_text) + "\"}";
}

TEST(ReconcilerDocker, RunRetriesOnceAfterANameConflict) {
    constexpr const char* conflict =
        "docker: Error response from daemon: Conflict. The container name \\\"/web\\\" is "
        "already in use";
    const struct {
        const char* what;
        std::string script;
        bool web_exists;  // a container already holds the name
        std::vector<Argv> calls;
        std::string result;  // the id, or "error: " + display
    } cases[] = {
        {"plain success", "{}", false, {{"run", "-d", "--name", "web", "nginx:1.25"}}, "id"},
        {"conflict once: remove, run again",
         "{}",
         true,
         {{"run", "-d", "--name", "web", "nginx:1.25"},
          {"rm", "-f", "web"},
          {"run", "-d", "--name", "web", "nginx:1.25"}},
         "id"},
        {"conflict twice: the second failure, no third run",
         std::string(R"({"run":{"exit":125,"stderr":")") + conflict + "\"}}",
         true,
         {{"run", "-d", "--name", "web", "nginx:1.25"},
          {"rm", "-f", "web"},
          {"run", "-d", "--name", "web", "nginx:1.25"}},
         "error: " + failed_text(125, conflict)},
        {"removal after a conflict fails: its error, no second run",
         R"({"conflict_once":true,"rm":{"exit":1,"stderr":"rm refused"}})",
         false,
         {{"run", "-d", "--name", "web", "nginx:1.25"}, {"rm", "-f", "web"}},
         "error: " + failed_text(1, "rm refused")},
        {"another failure: no removal",
         R"({"run":{"exit":1,"stderr":"no such image"}})",
         false,
         {{"run", "-d", "--name", "web", "nginx:1.25"}},
         "error: " + failed_text(1, "no such image")},
        {"empty output is an empty id",
         R"({"run":{"stdout":""}})",
         false,
         {{"run", "-d", "--name", "web", "nginx:1.25"}},
         ""},
        {"first line of the output, CR LF removed",
         R"({"run":{"stdout":"  cid7\r\nmore\n"}})",
         false,
         {{"run", "-d", "--name", "web", "nginx:1.25"}},
         "cid7"},
    };
    for (const auto& c : cases) {
        FakeDocker fake;
        fake.script(c.script);
        if (c.web_exists)
            set_containers(fake, {container("web", "old", "nginx:1.24", true)});
        std::string got;
        run([&]() -> asio::awaitable<void> {
            auto r = co_await docker::run(base_app());
            got = r ? *r : "error: " + r.error().display();
        });
        EXPECT_EQ(show(calls_of(fake)), show(c.calls)) << c.what;
        if (c.result == "id") {
            const auto now = containers_of(fake);
            ASSERT_EQ(now.size(), 1u) << c.what;
            EXPECT_EQ(got, now[0].at("id").get<std::string>()) << c.what;
        } else {
            EXPECT_EQ(got, c.result) << c.what;
        }
    }
}

TEST(ReconcilerDocker, PullStartAndStopRm) {
    FakeDocker fake;
    set_containers(fake, {container("web", "id1", "nginx", false)});
    std::vector<std::string> results;
    auto note = [&](const platform::Expected<void, qelvor_core::error::Error>& r) {
        results.push_back(r ? "ok" : r.error().display());
    };
    run([&]() -> asio::awaitable<void> {
        DesiredApp a = base_app();
        a.tag.clear();
        note(co_await docker::pull(a));
        note(co_await docker::start("web"));
        note(co_await docker::start("ghost"));
        // The stop of a stopped container is ignored; the removal decides.
        fake.script(R"({"stop":{"exit":1,"stderr":"already stopped","once":true}})");
        note(co_await docker::stop_rm("web"));
        note(co_await docker::stop_rm("web"));
    });
    EXPECT_EQ(show(calls_of(fake)), show({{"pull", "nginx"},
                                          {"start", "web"},
                                          {"start", "ghost"},
                                          {"stop", "web"},
                                          {"rm", "-f", "web"},
                                          {"stop", "web"},
                                          {"rm", "-f", "web"}}));
    EXPECT_EQ(
        results,
        (std::vector<std::string>{
            "ok", "ok", failed_text(1, "Error response from daemon: No such container: ghost"),
            "ok", failed_text(1, "Error response from daemon: No such container: web")}));
    EXPECT_TRUE(containers_of(fake).empty());
}

TEST(ReconcilerDocker, MissingProgramFailsEveryOperation) {
    EnvGuard path("PATH");
    test_support::TempDir empty("qelvor-no-docker");
    ::setenv("PATH", empty.path().c_str(), 1);
    std::vector<std::string> errors;
    run([&]() -> asio::awaitable<void> {
        auto listed = co_await docker::list_containers();
        errors.push_back(listed ? "ok" : listed.error().display());
        auto ran = co_await docker::pull_and_run(base_app());
        errors.push_back(ran ? "ok" : ran.error().display());
        auto removed = co_await docker::stop_rm("web");
        errors.push_back(removed ? "ok" : removed.error().display());
    });
    for (const auto& e : errors)
        EXPECT_EQ(e,
                  "command execution failed: failed to execute: No such file or directory (os "
                  "error 2)");
}

}  // namespace
}  // namespace reconciler_test
