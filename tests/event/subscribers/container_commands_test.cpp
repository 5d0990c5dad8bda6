// The container commands against the fake docker: exact argument vectors, exact replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "event/subscribers/commands.hpp"
#include "event/subscribers/support.hpp"

namespace {

using subscribers_test::FakeDocker;
using subscribers_test::outcome_text;
using subscribers_test::run_execute;
using Argv = std::vector<std::string>;

std::vector<Argv> parsed_calls(const FakeDocker& docker) {
    std::vector<Argv> out;
    for (const auto& line : docker.calls())
        out.push_back(nlohmann::json::parse(line).get<Argv>());
    return out;
}

// One running container "web" whose log holds an empty line between two others.
constexpr const char* web_state =
    R"({"containers":[{"id":"c0ffee000001","name":"web","image":"nginx","labels":{},)"
    R"("state":"running","logs":["first","","third"]}]})";

struct CommandCase {
    const char* what;
    std::string action;
    std::string payload;
    std::string script;  // script.json, empty for none
    Argv argv;
    std::string reply;
};

TEST(ContainerCommands, ArgvAndReplyTable) {
    const CommandCase cases[] = {
        {"ls skips blank and unreadable lines",
         "container_ls",
         "{}",
         R"({"ps":{"stdout":"{\"ID\":\"a1\",\"Names\":\"web\"}\nnot json\n\n   \n[1,2]\n\"x\"\n"}})",
         {"ps", "--format", "{{json .}}"},
         R"({"containers":[{"ID":"a1","Names":"web"},[1,2],"x"],"count":3,)"
         R"("meta":{"exit_code":0,"stdout":"{\"ID\":\"a1\",\"Names\":\"web\"}\nnot json\n\n   \n[1,2]\n\"x\"","stderr":""}})"},
        {"list is ls",
         "container_list",
         "[]",
         R"({"ps":{"stdout":"\n"}})",
         {"ps", "--format", "{{json .}}"},
         R"({"containers":[],"count":0,"meta":{"exit_code":0,"stdout":"","stderr":""}})"},
        {"all is ls, running only",
         "container_all",
         R"({"container":"ignored"})",
         R"({"ps":{"stdout":"{\"ID\":\"b2\"}\r\n"}})",
         {"ps", "--format", "{{json .}}"},
         R"({"containers":[{"ID":"b2"}],"count":1,"meta":{"exit_code":0,"stdout":"{\"ID\":\"b2\"}","stderr":""}})"},
        {"run with every option",
         "container_run",
         R"({"image":"nginx","tag":"1.25","name":"web2","gpus":"all","restart":"always",)"
         R"("ports":["80:80","443:443"],"env":["A=1"],"volumes":["/d:/d"],"path":"/unused","tail":"3"})",
         R"({"run":{"stdout":"  abc123  \nsecond\n"}})",
         {"run", "-d", "--name", "web2", "--gpus", "all", "--restart", "always", "-p", "80:80",
          "-p", "443:443", "-e", "A=1", "-v", "/d:/d", "nginx:1.25"},
         R"({"image":"nginx:1.25","name":"web2","container_id":"abc123",)"
         R"("meta":{"exit_code":0,"stdout":"abc123  \nsecond","stderr":""}})"},
        {"run minimal: empty gpus, null restart, empty name",
         "container_run",
         R"({"image":"redis","gpus":"","restart":null,"name":""})",
         R"({"run":{"stdout":"deadbeef\n"}})",
         {"run", "-d", "redis"},
         R"({"image":"redis","name":null,"container_id":"deadbeef","meta":{"exit_code":0,"stdout":"deadbeef","stderr":""}})"},
        {"run: empty elements keep their option, empty image keeps the tag",
         "container_run",
         R"({"tag":"t","ports":[""],"env":["",""],"restart":""})",
         R"({"run":{}})",
         {"run", "-d", "-p", "", "-e", "", "-e", "", ":t"},
         R"({"image":":t","name":null,"container_id":"","meta":{"exit_code":0,"stdout":"","stderr":""}})"},
        {"start",
         "container_start",
         R"({"container":"web"})",
         "",
         {"start", "web"},
         R"({"requested_container":"web","started":["web"],"meta":{"exit_code":0,"stdout":"web","stderr":""}})"},
        {"stop",
         "container_stop",
         R"({"container":"web","name":"ignored"})",
         "",
         {"stop", "web"},
         R"({"requested_container":"web","stopped":["web"],"meta":{"exit_code":0,"stdout":"web","stderr":""}})"},
        {"restart keeps empty inner lines, drops CR before LF",
         "container_restart",
         R"({"container":"web"})",
         R"({"restart":{"stdout":"a\r\n\nb\r\n\n"}})",
         {"restart", "web"},
         R"({"requested_container":"web","restarted":["a","","b"],"meta":{"exit_code":0,"stdout":"a\r\n\nb","stderr":""}})"},
        {"rm gets no force option",
         "container_rm",
         R"({"container":"web"})",
         R"({"rm":{"stdout":"web\n"}})",
         {"rm", "web"},
         R"({"requested_container":"web","removed":["web"],"meta":{"exit_code":0,"stdout":"web","stderr":""}})"},
        {"rm with empty output",
         "container_rm",
         R"({"container":"web"})",
         R"({"rm":{}})",
         {"rm", "web"},
         R"({"requested_container":"web","removed":[],"meta":{"exit_code":0,"stdout":"","stderr":""}})"},
        {"rename",
         "container_rename",
         R"({"container":"web","name":"api"})",
         "",
         {"rename", "web", "api"},
         R"({"requested_container":"web","new_name":"api","meta":{"exit_code":0,"stdout":"","stderr":""}})"},
        {"logs default tail",
         "container_logs",
         R"({"container":"web"})",
         "",
         {"logs", "--tail", "100", "web"},
         R"({"container":"web","tail":"100","line_count":3,"logs":["first","","third"],)"
         R"("meta":{"exit_code":0,"stdout":"first\n\nthird","stderr":""}})"},
        {"logs null tail",
         "container_logs",
         R"({"container":"web","tail":null})",
         "",
         {"logs", "--tail", "100", "web"},
         R"({"container":"web","tail":"100","line_count":3,"logs":["first","","third"],)"
         R"("meta":{"exit_code":0,"stdout":"first\n\nthird","stderr":""}})"},
        {"logs given tail, even empty",
         "container_logs",
         R"({"container":"web","tail":""})",
         "",
         {"logs", "--tail", "", "web"},
         R"({"container":"web","tail":"","line_count":3,"logs":["first","","third"],)"
         R"("meta":{"exit_code":0,"stdout":"first\n\nthird","stderr":""}})"},
        {"logs: standard error only in meta",
         "container_logs",
         R"({"container":"web","tail":"5"})",
         R"({"logs":{"stdout":"l1\nl2\n","stderr":"\twarn: slow\n"}})",
         {"logs", "--tail", "5", "web"},
         R"({"container":"web","tail":"5","line_count":2,"logs":["l1","l2"],)"
         R"("meta":{"exit_code":0,"stdout":"l1\nl2","stderr":"warn: slow"}})"},
        {"normalised action reaches the handler",
         " /Container-Stop/ ",
         R"({"container":"web"})",
         "",
         {"stop", "web"},
         R"({"requested_container":"web","stopped":["web"],"meta":{"exit_code":0,"stdout":"web","stderr":""}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDocker docker;
        docker.state(web_state);
        if (!c.script.empty())
            docker.script(c.script);
        EXPECT_EQ(outcome_text(run_execute(c.action, c.payload)), c.reply);
        EXPECT_EQ(parsed_calls(docker), std::vector<Argv>{c.argv});
    }
}

// Failures that are decided before docker is started: nothing runs and nothing is logged.
TEST(ContainerCommands, RefusedWithoutRunningDocker) {
    struct Refusal {
        std::string action;
        std::string payload;
        std::string error;
    };
    const std::string need_container = "command execution failed: container name/id is required";
    const std::string need_both =
        "command execution failed: container id/name and new name are required";
    const Refusal cases[] = {
        {"container_stop", R"({"name":"web"})", need_container},
        {"container_start", "{}", need_container},
        {"container_restart", R"({"container":""})", need_container},
        {"container_rm", "[]", need_container},
        {"container_logs", R"({"tail":"5"})", need_container},
        {"container_rename", R"({"container":"web"})", need_both},
        {"container_rename", R"({"name":"api"})", need_both},
        {"container_rename", R"({"container":"","name":""})", need_both},
        {"container_pause", R"({"container":"web"})", "unknown command: container_pause"},
        {"container_", "{}", "unknown command: container_"},
        // The payload is read before the action is looked at.
        {"container_pause", "{", "invalid payload: EOF while parsing an object at line 1 column 1"},
        {"container_ls", "", "invalid payload: EOF while parsing a value at line 1 column 0"},
        {"container_ls", R"("web")",
         "invalid payload: invalid type: string, expected struct DockerPayload at line 1 "
         "column 5"},
        {"container_run", R"({"ports":"80:80"})",
         "invalid payload: invalid type: string \"80:80\", expected a sequence at line 1 column "
         "16"},
        {"container_stop", R"({"container":"a","container":"b"})",
         "invalid payload: duplicate field `container` at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.payload);
        FakeDocker docker;
        subscribers_test::LogCapture logs;
        EXPECT_EQ(outcome_text(run_execute(c.action, c.payload)), "error: " + c.error);
        EXPECT_TRUE(docker.calls().empty());
        EXPECT_TRUE(logs.entries().empty());
    }
}

// A NUL would cut the argument short at the kernel, so docker would act on another container.
TEST(ContainerCommands, NulInAnyArgumentIsRefusedBeforeDockerRuns) {
    const std::pair<std::string, std::string> cases[] = {
        {"container_stop", R"({"container":"web\u0000x"})"},
        {"container_start", R"({"container":"\u0000"})"},
        {"container_restart", R"({"container":"web\u0000"})"},
        {"container_rm", R"({"container":"web\u0000x"})"},
        {"container_rename", R"({"container":"web","name":"a\u0000b"})"},
        {"container_logs", R"({"container":"web","tail":"5\u0000"})"},
        {"container_run", R"({"image":"nginx\u0000x"})"},
        {"container_run", R"({"image":"nginx","tag":"1\u0000"})"},
        {"container_run", R"({"image":"nginx","name":"a\u0000b"})"},
        {"container_run", R"({"image":"nginx","env":["A=1","B=\u0000"]})"},
        {"container_run", R"({"image":"nginx","ports":["80:80\u0000"]})"},
        {"container_run", R"({"image":"nginx","volumes":["/a\u0000:/b"]})"},
        {"container_run", R"({"image":"nginx","gpus":"all\u0000"})"},
        {"container_run", R"({"image":"nginx","restart":"\u0000always"})"},
    };
    for (const auto& [action, payload] : cases) {
        SCOPED_TRACE(action + " " + payload);
        FakeDocker docker;
        docker.state(web_state);
        EXPECT_EQ(outcome_text(run_execute(action, payload)),
                  "error: command execution failed: failed to execute: an argument holds a NUL "
                  "character");
        EXPECT_TRUE(docker.calls().empty());
    }
}

TEST(ContainerCommands, DockerFailureIsTheRunnersError) {
    FakeDocker docker;
    docker.state(web_state);
    // The fake's own refusal: exit status 1 with its message on standard error.
    EXPECT_EQ(
        outcome_text(run_execute("container_stop", R"({"container":"db"})")),
        R"(error: command execution failed: {"exit_code":1,"stdout":"","stderr":"Error response from daemon: No such container: db"})");
    docker.script(R"({"run":{"exit":125,"stdout":"partial\n","stderr":"docker: bad\n"}})");
    EXPECT_EQ(
        outcome_text(run_execute("container_run", R"({"image":"x"})")),
        R"(error: command execution failed: {"exit_code":125,"stdout":"partial","stderr":"docker: bad"})");
    EXPECT_EQ(docker.calls().size(), 2u);
}

TEST(ContainerCommands, DockerMissing) {
    subscribers_test::EnvGuard path_guard("PATH");
    test_support::TempDir empty("qelvor-no-docker");
    ::setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(outcome_text(run_execute("container_ls", "{}")),
              "error: command execution failed: failed to execute: No such file or directory (os "
              "error 2)");
}

// Shell metacharacters reach docker as single verbatim arguments and are never interpreted.
TEST(ContainerCommands, MetacharactersStayVerbatim) {
    FakeDocker docker;
    const std::string canary = (docker.dir() / "pwned").string();
    const std::string evil = "x; touch " + canary + " $(id)";
    const std::string evil_env = "A=`touch " + canary + "`|$HOME && touch " + canary;
    const std::string evil_image = "img$(touch " + canary + ")";
    docker.script(R"({"run":{"stdout":"id1"},"logs":{"stdout":"ok"}})");
    nlohmann::json payload = {{"image", evil_image},
                              {"name", evil},
                              {"env", {evil_env}},
                              {"ports", {"80:80 -v /:/host"}}};
    auto reply = run_execute("container_run", payload.dump());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ((*reply)["name"], evil);
    EXPECT_EQ((*reply)["image"], evil_image);

    nlohmann::json logs_payload = {{"container", evil}, {"tail", "1; rm -rf /"}};
    ASSERT_TRUE(run_execute("container_logs", logs_payload.dump()).has_value());

    EXPECT_EQ(parsed_calls(docker),
              (std::vector<Argv>{{"run", "-d", "--name", evil, "-p", "80:80 -v /:/host", "-e",
                                  evil_env, evil_image},
                                 {"logs", "--tail", "1; rm -rf /", evil}}));
    EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST(ContainerCommands, InfoLineWithItsModuleTarget) {
    struct Logged {
        std::string action;
        std::string payload;
        std::string entry;
    };
    const Logged cases[] = {
        {"container_ls", "{}",
         "event::subscribers::docker::container::ls] Listing running containers"},
        {"container_list", "{}",
         "event::subscribers::docker::container::ls] Listing running containers"},
        {"container_run", R"({"image":"nginx","tag":"1","env":["PASSWORD=s3cret"]})",
         "event::subscribers::docker::container::run] Running container from nginx:1"},
        {"container_start", R"({"container":"web"})",
         "event::subscribers::docker::container::start] Starting container web"},
        {"container_stop", R"({"container":"web"})",
         "event::subscribers::docker::container::stop] Stopping container web"},
        {"container_restart", R"({"container":"web"})",
         "event::subscribers::docker::container::restart] Restarting container web"},
        {"container_rm", R"({"container":"web"})",
         "event::subscribers::docker::container::rm] Removing container web"},
        {"container_rename", R"({"container":"web","name":"api"})",
         "event::subscribers::docker::container::rename] Renaming container web -> api"},
        {"container_logs", R"({"container":"web"})",
         "event::subscribers::docker::container::logs] Getting logs for container web"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        FakeDocker docker;
        docker.state(web_state);
        docker.script(R"({"rm":{"stdout":"web"}})");  // the fake refuses to remove a running one
        subscribers_test::LogCapture logs;
        ASSERT_TRUE(run_execute(c.action, c.payload).has_value());
        EXPECT_EQ(logs.entries(), std::vector<std::string>{c.entry});
    }
}

// While docker runs, the caller's task is suspended and the runtime's other tasks go on. (A
// wait that held the strand would let the timer tick about once, however long docker took.)
TEST(ContainerCommands, WaitDoesNotHoldTheRuntime) {
    FakeDocker docker;
    docker.script(R"({"ps":{"sleep":2,"stdout":""}})");
    platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{.worker_threads = 1});
    int ticks = rt.block_on([]() -> boost::asio::awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        int ticks = 0;
        bool done = false;
        boost::asio::co_spawn(
            ex,
            [&]() -> boost::asio::awaitable<void> {
                std::string action = "container_ls";
                std::string payload = "{}";
                auto r =
                    co_await event::subscribers::execute(std::move(action), std::move(payload));
                EXPECT_TRUE(r.has_value());
                done = true;
            },
            boost::asio::detached);
        boost::asio::steady_timer timer(ex);
        while (!done) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
            ++ticks;
        }
        co_return ticks;
    }());
    EXPECT_GE(ticks, 10);
}

}  // namespace
