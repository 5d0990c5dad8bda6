// One reconcile pass against its real peers: the scripted backend, mosquitto capturing the
// report, and the stateful fake docker whose calls are checked argument by argument.
#include "event/reconciler/pass.hpp"

#include <gtest/gtest.h>

#include "event/reconciler/world.hpp"

namespace reconciler_test {
namespace {

using event::reconciler::AppBackoff;
using event::reconciler::BackoffMap;
using event::reconciler::state::CachedState;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const Argv kPs{"ps", "-a", "--no-trunc", "--format", "{{json .}}"};
const Argv kRunWeb{"run",       "-d",
                   "--name",    "web",
                   "--label",   "vobe.app_uuid=u1",
                   "--label",   "vobe.config_version=c1",
                   "--label",   "vobe.managed=true",
                   "nginx:1.25"};

json web_app(std::string state = "running") {
    return app("u1", "web", std::move(state), "c1", "nginx", "1.25", managed("u1", "c1"));
}

// Observation texts; "$name" stands for the id the fake gave the container of that name.
std::string obs(std::string state, std::string id, std::string config = "c1",
                std::string image = "nginx:1.25") {
    return R"({"app_uuid":"u1","container_name":"web","observed_state":")" + state +
           R"(","config_version":")" + config + R"(","image":")" + image + "\"" +
           (id.empty() ? "" : R"(,"container_id":")" + id + "\"") + "}";
}

// Ids the fake made up (64 hex digits) become "$" + the name of the container that holds it
// now, or "$gone" when that container was removed later in the pass.
ojson with_names(ojson report, const FakeDocker& fake) {
    const auto now = containers_of(fake);
    for (auto& o : report.at("apps")) {
        if (!o.contains("container_id"))
            continue;
        const std::string id = o.at("container_id").get<std::string>();
        if (id.size() != 64)
            continue;
        std::string name = "gone";
        for (const auto& c : now)
            if (c.at("id") == id)
                name = c.at("name").get<std::string>();
        o["container_id"] = "$" + name;
    }
    return report;
}

struct Case {
    const char* what;
    std::vector<json> apps;
    std::vector<json> containers;
    std::map<std::string, std::string> adopted;  // before the pass
    std::string script;                          // fake docker script, "" for none
    std::vector<Argv> calls;                     // after the listing
    std::vector<std::string> observations;
    std::map<std::string, std::string> adopted_after;
    std::vector<std::string> names_after;  // containers left, with "*" for running ones
};

void check_case(World& world, const Case& c, std::size_t reports_before, const FakeDocker& fake,
                const CachedState& state) {
    SCOPED_TRACE(c.what);
    std::vector<Argv> want{kPs};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(show(calls_of(fake)), show(want));

    const auto report = world.report(reports_before + 1);
    ASSERT_TRUE(report.has_value());
    std::string apps;
    for (const auto& o : c.observations)
        apps += (apps.empty() ? "" : ",") + o;
    EXPECT_EQ(with_names(*report, fake).dump(),
              R"({"device_id":"dev1","revision":"r7","apps":[)" + apps + "]}");
    EXPECT_EQ(state.adopted, c.adopted_after);
    std::vector<std::string> names;
    for (const auto& k : containers_of(fake))
        names.push_back(k.at("name").get<std::string>() + (k.at("state") == "running" ? "*" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names_after);
    // Saved after the fetch and after the apps: the file holds this pass's outcome.
    EXPECT_EQ(event::reconciler::state::load_from(world.state_file()), state);
}

void run_table(const std::vector<Case>& cases) {
    World world;
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            FakeDocker fake;
            set_containers(fake, c.containers);
            if (!c.script.empty())
                fake.script(c.script);
            world.serve({{"revision", "r7"}, {"apps", c.apps}});
            CachedState state;
            state.adopted = c.adopted;
            BackoffMap backoff;
            const std::size_t before = world.reports();
            co_await event::reconciler::run_pass(publisher, world.backend.base_url(), state,
                                                 backoff, world.options());
            check_case(world, c, before, fake, state);
        }
    });
}

TEST(ReconcilePass, ConvergeTable) {
    run_table({
        {"no container: pull and run with the app's labels",
         {web_app()},
         {},
         {{"u1", "c0"}},
         "",
         {{"pull", "nginx:1.25"}, kRunWeb},
         {obs("running", "$web")},
         {},
         {"web*"}},
        {"running with the desired config: nothing to do",
         {web_app()},
         {container("web", "id-web", "nginx:1.25", true, managed("u1", "c1"))},
         {},
         "",
         {},
         {obs("running", "id-web")},
         {},
         {"web*"}},
        {"exited with the desired config: start",
         {web_app()},
         {container("web", "id-web", "nginx:1.25", false, managed("u1", "c1"))},
         {},
         "",
         {{"start", "web"}},
         {obs("running", "id-web")},
         {},
         {"web*"}},
        {"another config: pull, stop and remove, run",
         {web_app()},
         {container("web", "id-old", "nginx:1.24", true, managed("u1", "c0"))},
         {},
         "",
         {{"pull", "nginx:1.25"}, {"stop", "web"}, {"rm", "-f", "web"}, kRunWeb},
         {obs("running", "$web")},
         {},
         {"web*"}},
        {"a container of that name without labels is adopted and started",
         {web_app()},
         {container("web", "id-web", "nginx:1.25", false)},
         {},
         "",
         {{"start", "web"}},
         {obs("running", "id-web")},
         {{"u1", "c1"}},
         {"web*"}},
        {"the adopted version serves as the config of an unlabelled container",
         {web_app()},
         {container("web", "id-web", "nginx:1.25", true)},
         {{"u1", "c1"}},
         "",
         {},
         {obs("running", "id-web")},
         {{"u1", "c1"}},
         {"web*"}},
        {"an adopted older version is recreated and forgotten",
         {web_app()},
         {container("web", "id-web", "nginx:1.24", true)},
         {{"u1", "c0"}},
         "",
         {{"pull", "nginx:1.25"}, {"stop", "web"}, {"rm", "-f", "web"}, kRunWeb},
         {obs("running", "$web")},
         {},
         {"web*"}},
        {"the label wins over the adopted version",
         {web_app()},
         {container("web", "id-web", "nginx:1.25", true, managed("u1", "c1"))},
         {{"u1", "c0"}},
         "",
         {},
         {obs("running", "id-web")},
         {{"u1", "c0"}},
         {"web*"}},
        {"desired stopped, running: stop only",
         {web_app("stopped")},
         {container("web", "id-web", "nginx:1.25", true, managed("u1", "c1"))},
         {},
         "",
         {{"stop", "web"}},
         {obs("stopped", "id-web")},
         {},
         {"web"}},
        {"desired stopped, exited: nothing",
         {web_app("stopped")},
         {container("web", "id-web", "nginx:1.25", false, managed("u1", "c0"))},
         {},
         "",
         {},
         {obs("stopped", "id-web")},
         {},
         {"web"}},
        {"desired stopped, no container: nothing",
         {web_app("stopped")},
         {},
         {},
         "",
         {},
         {obs("stopped", "")},
         {},
         {}},
        {"any other desired state means running; an empty tag is the image alone",
         {app("u1", "web", "Stopped", "c1", "nginx", "")},
         {},
         {},
         "",
         {{"pull", "nginx"}, {"run", "-d", "--name", "web", "nginx"}},
         {obs("running", "$web", "c1", "nginx")},
         {},
         {"web*"}},
        {"a paused container counts as not running",
         {web_app()},
         {{{"id", "id-web"},
           {"name", "web"},
           {"image", "nginx:1.25"},
           {"labels", managed("u1", "c1")},
           {"state", "paused"}}},
         {},
         "",
         {{"start", "web"}},
         {obs("running", "id-web")},
         {},
         {"web*"}},
    });
}

TEST(ReconcilePass, OrphansFailuresAndConflictsTable) {
    const std::string pull_failed =
        R"(command execution failed: {\"exit_code\":1,\"stdout\":\"\",\"stderr\":\"manifest unknown\"})";
    run_table({
        {"only managed containers of no desired app are removed",
         {app("u2", "keep", "stopped", "c1", "redis", "7", managed("u2", "c1"))},
         {container("old", "id-old", "nginx", true, managed("u9", "c1")),
          container("nouuid", "id-nu", "nginx", false, {{"vobe.managed", "true"}}),
          container("caps", "id-caps", "nginx", true, {{"vobe.managed", "True"}}),
          container("plain", "id-plain", "nginx", true),
          container("keep", "id-keep", "redis:7", true, managed("u2", "c0"))},
         {{"u2", "x"}, {"u9", "y"}},
         "",
         {{"stop", "nouuid"},
          {"rm", "-f", "nouuid"},
          {"stop", "old"},
          {"rm", "-f", "old"},
          {"stop", "keep"}},
         {R"({"app_uuid":"u2","container_name":"keep","observed_state":"stopped",)"
          R"("config_version":"c1","image":"redis:7","container_id":"id-keep"})"},
         {{"u2", "x"}},
         {"caps*", "keep", "plain*"}},
        {"an empty document removes every managed container",
         {},
         {container("web", "id-web", "nginx", true, managed("u1", "c1")),
          container("plain", "id-plain", "nginx", true)},
         {{"u1", "c1"}},
         "",
         {{"stop", "web"}, {"rm", "-f", "web"}},
         {},
         {},
         {"plain*"}},
        {"a failed orphan removal does not stop the pass",
         {web_app()},
         {container("old", "id-old", "nginx", true, managed("u9", "c1")),
          container("web", "id-web", "nginx:1.25", true, managed("u1", "c1"))},
         {},
         R"({"rm":{"exit":1,"stderr":"busy"}})",
         {{"stop", "old"}, {"rm", "-f", "old"}},
         {obs("running", "id-web")},
         {},
         {"old", "web*"}},
        {"a failed pull leaves the old container running",
         {web_app()},
         {container("web", "id-old", "nginx:1.24", true, managed("u1", "c0"))},
         {},
         R"({"pull":{"exit":1,"stderr":"manifest unknown"}})",
         {{"pull", "nginx:1.25"}},
         {R"({"app_uuid":"u1","container_name":"web","observed_state":"error","error":")" +
          pull_failed + "\"}"},
         {},
         {"web*"}},
        {"one failing app does not hold up the next; the adoption is kept though start fails",
         {web_app(), app("u2", "db", "running", "c2", "pg", "16")},
         {container("web", "id-web", "nginx:1.25", false)},
         {},
         R"({"start":{"exit":1,"stderr":"cannot start","once":true}})",
         {{"start", "web"}, {"pull", "pg:16"}, {"run", "-d", "--name", "db", "pg:16"}},
         {R"({"app_uuid":"u1","container_name":"web","observed_state":"error","error":")"
          R"(command execution failed: {\"exit_code\":1,\"stdout\":\"\",\"stderr\":\"cannot start\"}"})",
          R"({"app_uuid":"u2","container_name":"db","observed_state":"running",)"
          R"("config_version":"c2","image":"pg:16","container_id":"$db"})"},
         {{"u1", "c1"}},
         {"db*", "web"}},
        {"a name held by a container the listing did not name: force-remove and run again",
         // Both apps want the name "web"; the second meets the first's new container.
         {web_app(), app("u2", "web", "running", "c2", "httpd", "2")},
         {},
         {},
         "",
         {{"pull", "nginx:1.25"},
          kRunWeb,
          {"pull", "httpd:2"},
          {"run", "-d", "--name", "web", "httpd:2"},
          {"rm", "-f", "web"},
          {"run", "-d", "--name", "web", "httpd:2"}},
         {obs("running", "$gone"),
          R"({"app_uuid":"u2","container_name":"web","observed_state":"running",)"
          R"("config_version":"c2","image":"httpd:2","container_id":"$web"})"},
         {},
         {"web*"}},
    });
}

}  // namespace

namespace {

// Lines of one target, "target] message".
std::vector<std::string> lines_of(const LogCapture& logs, std::string_view target) {
    std::vector<std::string> out;
    const std::string prefix = std::string(target) + "] ";
    for (const auto& l : logs.entries())
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

CachedState cached(std::string revision, std::vector<json> apps) {
    auto doc = qelvor_core::models::apps::read_desired_apps_doc(
        json{{"revision", std::move(revision)}, {"apps", std::move(apps)}}.dump());
    EXPECT_TRUE(doc.has_value());
    CachedState s;
    s.doc = doc.value_or(qelvor_core::models::apps::DesiredAppsDoc{});
    return s;
}

TEST(ReconcilePass, FetchFailuresFallBackToTheCachedDocument) {
    World world;
    FakeDocker fake;
    set_containers(fake, {container("web", "id-web", "nginx:1.25", true, managed("u1", "c1"))});
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        const std::string base = world.backend.base_url() + "//";
        BackoffMap backoff;

        // Nothing cached: one warning, no docker call, no save, no report.
        {
            LogCapture logs;
            world.serve_failure(503);
            CachedState empty;
            co_await event::reconciler::run_pass(publisher, base, empty, backoff, world.options());
            EXPECT_EQ(lines_of(logs, "event::reconciler"),
                      (std::vector<std::string>{
                          "desired-apps fetch failed (HTTP 503 Service Unavailable); "
                          "reconciling from cached doc"}));
            EXPECT_TRUE(fake.calls().empty());
            EXPECT_FALSE(fs::exists(world.state_file()));
            EXPECT_EQ(empty, CachedState{});
        }
        const auto requests = world.backend.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].at("method"), "GET");
            EXPECT_EQ(requests[0].at("target"), "/fleet-devices/event/apps-config");
            EXPECT_EQ(test_support::Backend::header(requests[0], "Authorization"), "Bearer tok-1");
        }

        // A body that is not a document, then a backend that is gone: the cached document
        // is used and reported.
        const struct {
            std::function<void()> setup;
            std::string reason_prefix;
        } failures[] = {
            {[&] {
                 world.backend.set_script(
                     {{"routes", {{kRoute, {{"json", {{"apps", json::array()}}}}}}}});
             },
             "error decoding response body: missing field `revision` at line 1 column "},
            {[&] { world.serve_failure(404); }, "HTTP 404 Not Found"},
        };
        std::size_t n = 0;
        for (const auto& f : failures) {
            f.setup();
            LogCapture logs;
            CachedState state = cached("r1", {web_app()});
            co_await event::reconciler::run_pass(publisher, base, state, backoff, world.options());
            const auto lines = lines_of(logs, "event::reconciler");
            CO_ASSERT_TRUE(!lines.empty());
            EXPECT_EQ(lines[0].rfind("desired-apps fetch failed (" + f.reason_prefix, 0), 0u)
                << lines[0];
            EXPECT_NE(lines[0].find("); reconciling from cached doc"), std::string::npos);
            const auto report = world.report(++n);
            CO_ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->at("revision"), "r1");
            EXPECT_EQ(report->at("apps").dump(), "[" + obs("running", "id-web") + "]");
            EXPECT_EQ(state.doc.revision, "r1");
            EXPECT_EQ(event::reconciler::state::load_from(world.state_file()), state);
        }
        world.backend.stop();
        LogCapture logs;
        CachedState state = cached("r1", {web_app()});
        co_await event::reconciler::run_pass(publisher, base, state, backoff, world.options());
        const auto lines = lines_of(logs, "event::reconciler");
        CO_ASSERT_TRUE(!lines.empty());
        EXPECT_EQ(lines[0].rfind("desired-apps fetch failed (", 0), 0u) << lines[0];
        EXPECT_TRUE(world.report(++n).has_value());
    });
}

TEST(ReconcilePass, RevisionChangesAreLoggedAndEveryFetchIsSaved) {
    World world;
    FakeDocker fake;
    LogCapture logs;
    CachedState state;
    BackoffMap backoff;
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        const std::string base = world.backend.base_url();
        world.serve({{"revision", "r1"}, {"apps", {web_app("stopped")}}});
        co_await event::reconciler::run_pass(publisher, base, state, backoff, world.options());
        fs::remove(world.state_file());
        co_await event::reconciler::run_pass(publisher, base, state, backoff, world.options());
        EXPECT_TRUE(fs::exists(world.state_file()));
        world.serve({{"revision", "r2"}, {"apps", json::array()}, {"extra", {1, 2}}});
        co_await event::reconciler::run_pass(publisher, base, state, backoff, world.options());
    });
    std::vector<std::string> changes;
    for (const auto& l : lines_of(logs, "event::reconciler"))
        if (l.rfind("desired-apps doc changed", 0) == 0)
            changes.push_back(l);
    EXPECT_EQ(changes, (std::vector<std::string>{"desired-apps doc changed: none -> r1 (1 apps)",
                                                 "desired-apps doc changed: r1 -> r2 (0 apps)"}));
    EXPECT_EQ(
        lines_of(logs, "event::reconciler::report"),
        (std::vector<std::string>{"apps_state report: [web=stopped]",
                                  "apps_state report: [web=stopped]", "apps_state report: []"}));
    ASSERT_TRUE(world.report(3).has_value());
    EXPECT_EQ(world.report(3)->dump(), R"({"device_id":"dev1","revision":"r2","apps":[]})");
    EXPECT_EQ(state, cached("r2", {}));
}

TEST(ReconcilePass, DockerUnavailableEndsThePassAfterTheFirstSave) {
    World world;
    FakeDocker fake;
    fake.script(R"({"ps":{"exit":1,"stderr":"Cannot connect to the Docker daemon"}})");
    LogCapture logs;
    CachedState state;
    BackoffMap backoff;
    world.serve({{"revision", "r1"}, {"apps", {web_app()}}});
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        co_await event::reconciler::run_pass(publisher, world.backend.base_url(), state, backoff,
                                             world.options());
    });
    EXPECT_EQ(
        lines_of(logs, "event::reconciler"),
        (std::vector<std::string>{
            "desired-apps doc changed: none -> r1 (1 apps)",
            R"(docker state unavailable, skipping reconcile pass: command execution failed: {"exit_code":1,"stdout":"","stderr":"Cannot connect to the Docker daemon"})"}));
    EXPECT_EQ(show(calls_of(fake)), show({kPs}));
    EXPECT_EQ(event::reconciler::state::load_from(world.state_file()), cached("r1", {web_app()}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(world.reports(), 0u);
    EXPECT_TRUE(lines_of(logs, "event::reconciler::report").empty());
}

TEST(ReconcilePass, FailuresBackOffThenASuccessClearsTheEntry) {
    World world;
    FakeDocker fake;
    fake.script(R"({"pull":{"exit":1,"stderr":"timeout"}})");
    TestClock clock;
    LogCapture logs;
    CachedState state;
    BackoffMap backoff;
    const auto t0 = clock.now();
    std::vector<std::vector<Argv>> calls_per_pass;
    std::vector<BackoffMap> backoff_after;
    world.serve({{"revision", "r1"}, {"apps", {web_app()}}});
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        auto pass = [&]() -> asio::awaitable<void> {
            const std::size_t before = calls_of(fake).size();
            co_await event::reconciler::run_pass(publisher, world.backend.base_url(), state,
                                                 backoff, world.options(clock));
            const auto all = calls_of(fake);
            calls_per_pass.emplace_back(all.begin() + static_cast<long>(before), all.end());
            backoff_after.push_back(backoff);
        };
        co_await pass();  // attempt 1
        co_await pass();  // held back: only observed
        clock.advance(30s);
        co_await pass();  // attempt 2
        clock.advance(60s);
        co_await pass();  // attempt 3
        clock.advance(119s);
        co_await pass();  // still held back
        clock.advance(1s);
        fake.script("{}");
        co_await pass();  // success
        fake.script(R"({"pull":{"exit":1,"stderr":"timeout"}})");
        set_containers(fake, {});
        co_await pass();  // a new failure starts again at attempt 1
    });
    const Argv pull{"pull", "nginx:1.25"};
    EXPECT_EQ(calls_per_pass, (std::vector<std::vector<Argv>>{{kPs, pull},
                                                              {kPs},
                                                              {kPs, pull},
                                                              {kPs, pull},
                                                              {kPs},
                                                              {kPs, pull, kRunWeb},
                                                              {kPs, pull}}));
    EXPECT_EQ(backoff_after, (std::vector<BackoffMap>{{{"u1", {1, t0 + 30s}}},
                                                      {{"u1", {1, t0 + 30s}}},
                                                      {{"u1", {2, t0 + 90s}}},
                                                      {{"u1", {3, t0 + 210s}}},
                                                      {{"u1", {3, t0 + 210s}}},
                                                      {},
                                                      {{"u1", {1, t0 + 240s}}}}));
    const std::string error =
        R"(command execution failed: {"exit_code":1,"stdout":"","stderr":"timeout"})";
    std::vector<std::string> warnings;
    for (const auto& l : lines_of(logs, "event::reconciler"))
        if (l.rfind("reconcile failed", 0) == 0)
            warnings.push_back(l);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "reconcile failed for web (attempt 1, retry in 30s): " + error,
                            "reconcile failed for web (attempt 2, retry in 60s): " + error,
                            "reconcile failed for web (attempt 3, retry in 120s): " + error,
                            "reconcile failed for web (attempt 1, retry in 30s): " + error}));
    // The failed pass reports the error, the held-back pass only what it sees.
    ASSERT_TRUE(world.report(2).has_value());
    ojson failed = *world.report(1);
    EXPECT_EQ(failed.at("apps").dump(),
              R"([{"app_uuid":"u1","container_name":"web","observed_state":"error","error":)" +
                  json(error).dump() + "}]");
    EXPECT_EQ(world.report(2)->at("apps").dump(),
              R"([{"app_uuid":"u1","container_name":"web","observed_state":"error",)"
              R"("error":"backing off after failed reconcile"}])");
}

TEST(ReconcilePass, HeldBackAppsReportTheirContainerAndLeavingAppsLoseTheirEntry) {
    World world;
    FakeDocker fake;
    set_containers(fake, {container("web", "id-web", "nginx:1.24", false)});
    TestClock clock;
    CachedState state;
    BackoffMap backoff{{"u1", {2, clock.now() + 10s}}, {"u9", {4, clock.now() - 5s}}};
    world.serve({{"revision", "r1"}, {"apps", {web_app()}}});
    world.connected([&](const mqtt::publisher::MqttPublisher& publisher) -> asio::awaitable<void> {
        co_await event::reconciler::run_pass(publisher, world.backend.base_url(), state, backoff,
                                             world.options(clock));
    });
    EXPECT_EQ(show(calls_of(fake)), show({kPs}));
    ASSERT_TRUE(world.report(1).has_value());
    EXPECT_EQ(world.report(1)->at("apps").dump(),
              R"([{"app_uuid":"u1","container_name":"web","observed_state":"exited",)"
              R"("image":"nginx:1.24","container_id":"id-web",)"
              R"("error":"backing off after failed reconcile"}])");
    // u9 left the document: its due entry no longer keeps a deadline in the past.
    EXPECT_EQ(backoff, (BackoffMap{{"u1", {2, clock.now() + 10s}}}));
}

TEST(ReconcilePass, ReportNeedsADeviceIdAndAConnection) {
    World world;
    FakeDocker fake;
    world.serve({{"revision", "r1"},
                 {"apps", {web_app("stopped"), app("u2", "db", "stopped", "c2", "pg", "")}}});
    CachedState state;
    BackoffMap backoff;
    const mqtt::publisher::MqttPublisher publisher(world.manager->client());
    // Not connected: the summary line, no message.
    {
        LogCapture logs;
        run([&]() -> asio::awaitable<void> {
            co_await event::reconciler::run_pass(publisher, world.backend.base_url(), state,
                                                 backoff, world.options());
        });
        EXPECT_EQ(lines_of(logs, "event::reconciler::report"),
                  (std::vector<std::string>{"apps_state report: [web=stopped, db=stopped]"}));
    }
    // No device id yet: neither line nor message, but the state is saved.
    config::set_device_id("");
    fs::remove(world.state_file());
    {
        LogCapture logs;
        world.connected(
            [&](const mqtt::publisher::MqttPublisher& connected) -> asio::awaitable<void> {
                co_await event::reconciler::run_pass(connected, world.backend.base_url(), state,
                                                     backoff, world.options());
            });
        EXPECT_TRUE(lines_of(logs, "event::reconciler::report").empty());
    }
    EXPECT_TRUE(fs::exists(world.state_file()));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(world.reports(), 0u);
}

}  // namespace
}  // namespace reconciler_test
