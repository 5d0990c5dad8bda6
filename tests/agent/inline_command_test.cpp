// An inline command watched by the main loop: its result, its time limit and the signals that
// cut it short, against the fake docker.
#include "agent/inline_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "event/subscribers/support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/agent_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using event::subscribers::HandlerResult;
using subscribers_test::FakeDocker;
using subscribers_test::outcome_text;

// Still running after a while (a killed process takes a little while to go, more so on a busy
// machine).
bool running(pid_t pid) {
    for (int i = 0; i < 1000 && test_support::process_running(pid); ++i)
        std::this_thread::sleep_for(10ms);
    return test_support::process_running(pid);
}

pid_t stop_pid(const FakeDocker& docker) {
    return test_support::fake_docker_pid(docker.dir().path(), "stop");
}

struct Watched {
    std::optional<HandlerResult> result;
    std::chrono::steady_clock::duration took;
};

// Runs container_stop under watch; `during` runs on another thread once docker has started.
Watched watch_stop(const FakeDocker& docker, std::chrono::milliseconds limit,
                   std::function<void()> during = {}) {
    platform::runtime::Runtime rt({.worker_threads = 2});
    std::thread helper;
    const auto started = std::chrono::steady_clock::now();
    auto result = rt.block_on([&]() -> asio::awaitable<std::optional<HandlerResult>> {
        platform::runtime::Interrupt interrupt(co_await asio::this_coro::executor);
        (void)interrupt.poll(platform::runtime::steady_clock().now());  // installed, as in the loop
        if (during) {
            helper = std::thread([&docker, during] {
                for (int i = 0; i < 3000 && stop_pid(docker) == 0; ++i)
                    std::this_thread::sleep_for(10ms);
                std::this_thread::sleep_for(100ms);
                during();
            });
        }
        auto handler = event::subscribers::execute("container_stop", R"({"container":"web"})");
        co_return co_await qelvor_client::run_watched(std::move(handler), interrupt, limit);
    }());
    const auto took = std::chrono::steady_clock::now() - started;
    if (helper.joinable())
        helper.join();
    return {std::move(result), took};
}

TEST(InlineCommand, FinishedCommandGivesItsResult) {
    FakeDocker docker;
    docker.script(R"({"stop": {"stdout": "web\n"}})");
    auto w = watch_stop(docker, 10s);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(
        outcome_text(*w.result),
        R"({"requested_container":"web","stopped":["web"],"meta":{"exit_code":0,"stdout":"web","stderr":""}})");
}

TEST(InlineCommand, TimeLimitKillsDockerAndFailsTheCommand) {
    FakeDocker docker;
    docker.script(R"({"stop": {"sleep": 30}})");
    auto w = watch_stop(docker, 1500ms);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(outcome_text(*w.result), "error: command execution failed: timed out after 1.5s");
    // Well short of docker's own 30 s, Python's start included.
    EXPECT_LT(w.took, 20s);
    const pid_t pid = stop_pid(docker);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(running(pid));
}

TEST(InlineCommand, SignalsCutTheCommandShortAndKillDocker) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        FakeDocker docker;
        docker.script(R"({"stop": {"sleep": 30}})");
        auto w = watch_stop(docker, 300s, [sig] { ::kill(::getpid(), sig); });
        EXPECT_FALSE(w.result) << outcome_text(*w.result);
        EXPECT_LT(w.took, 20s);  // docker alone would take 30 s
        const pid_t pid = stop_pid(docker);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(running(pid));
    }
    // Once no command runs, SIGTERM has its default effect again.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
