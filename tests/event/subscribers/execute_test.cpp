#include "event/subscribers/execute.hpp"
#include "event/subscribers/action.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "event/subscribers/camera/handle.hpp"
#include "event/subscribers/commands.hpp"
#include "event/subscribers/support.hpp"
#include "platform/runtime/task.hpp"
#include "support/async.hpp"

namespace {

using event::subscribers::canonical_action;
using subscribers_test::outcome_text;
using subscribers_test::run_execute;

TEST(CanonicalAction, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"container_run", "container_run"},
        {" /Container.Run/ ", "container_run"},
        {"Container-Run", "container_run"},
        {"CONTAINER_RUN/", "container_run"},
        {"container.run", "container_run"},
        {"get-system-info", "get_system_info"},
        {"//a/b//", "a_b"},
        {"a.b-c/d", "a_b_c_d"},
        {"", ""},
        {"/", ""},
        {"////", ""},
        {" \t\r\n", ""},
        // Unicode white space (U+00A0, U+3000, U+2028) is trimmed, U+200B is not.
        {"\xC2\xA0"
         "camera_snapshot"
         "\xE3\x80\x80",
         "camera_snapshot"},
        {"\xE2\x80\xA8"
         "x",
         "x"},
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},
        // Only ASCII capitals are lowered; other bytes stay.
        {"\xC3\x84"
         "BC",
         "\xC3\x84"
         "bc"},
        // A blank inside the slashes survives one pass.
        {"camera_snapshot /", "camera_snapshot "},
        {"camera_snapshot ", "camera_snapshot"},
        {"in ner", "in ner"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_action(c.in), c.out) << "input: \"" << c.in << "\"";
}

// Routes that need no docker and no camera: which handler answers shows in the text.
TEST(Execute, RoutingTable) {
    struct Case {
        std::string action;
        std::string payload;
        std::string outcome;
    };
    const Case cases[] = {
        // Container family: the payload is read first, then the exact name is matched.
        {"container_", "{}", "error: unknown command: container_"},
        {"Container_Frobnicate", "{}", "error: unknown command: container_frobnicate"},
        {"container_ls", "nope", "error: invalid payload: expected ident at line 1 column 2"},
        {"container", "{}", "error: unknown command: container"},
        {"containers", "{}", "error: unknown command: containers"},
        // Camera family.
        {"camera_", "{}", "error: unknown command: camera_"},
        {"camera_zoom", "{}", "error: unknown command: camera_zoom"},
        {"camera", "{}", "error: unknown command: camera"},
        // Payloads that do not read stop in the handler before any camera is touched.
        {"camera_snapshot", "[",
         "error: invalid payload: EOF while parsing a list at line 1 column 1"},
        {"camera_recording", R"({"recording_uuid":"r1","duration_seconds":-1})",
         "error: invalid payload: invalid value: integer `-1`, expected u32 at line 1 column 44"},
        // A blank before a trailing "/" is removed by the router's second pass.
        {"camera_snapshot /", "{}",
         "error: invalid payload: missing field `snapshot_uuid` at line 1 column 2"},
        {"Camera.Recording", "7",
         "error: invalid payload: invalid type: integer `7`, expected struct "
         "CameraRecordingPayload at line 1 column 1"},
        // Not system information.
        {"system_info", "{}", "error: unknown command: system_info"},
        {"system", "{}", "error: unknown command: system"},
        {"system_status_x", "{}", "error: unknown command: system_status_x"},
        // Handled before dispatch, so unknown here.
        {"apps_state", "{}", "error: unknown command: apps_state"},
        {"", "{}", "error: unknown command: "},
        {"///", "{}", "error: unknown command: "},
        {" Reboot ", "{}", "error: unknown command: reboot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_text(run_execute(c.action, c.payload)), c.outcome)
            << "action: \"" << c.action << "\"";
}

// A row whose name is not canonical, or a second row of the same name, could never be reached.
TEST(CommandTable, NamesAreCanonicalAndUnique) {
    std::set<std::string_view> seen;
    std::set<std::string_view> long_running;
    for (const auto& command : event::subscribers::command_table()) {
        EXPECT_EQ(canonical_action(command.name), command.name);
        EXPECT_TRUE(seen.insert(command.name).second) << command.name;
        EXPECT_NE(command.handler, nullptr) << command.name;
        EXPECT_EQ(event::subscribers::find_command(command.name), &command);
        if (command.long_running)
            long_running.insert(command.name);
    }
    EXPECT_EQ(long_running, (std::set<std::string_view>{"camera_discover", "camera_recording",
                                                        "camera_snapshot", "container_run"}));
    EXPECT_EQ(event::subscribers::find_command("camera_snapshot "), nullptr);
    EXPECT_EQ(event::subscribers::find_command("Container_Run"), nullptr);
}

TEST(CameraRouter, NormalisesAgainAndNamesTheSecondForm) {
    platform::runtime::Runtime rt;
    auto r = rt.block_on(event::subscribers::camera::handle("Camera_Zoom ", "{}"));
    EXPECT_EQ(outcome_text(r), "error: unknown command: camera_zoom");
}

// The three names answer with the collected figures as one object in the record's key order.
TEST(Execute, SystemInformationNames) {
    subscribers_test::FakeDocker docker;  // container figures from the fake, never a real engine
    for (const char* action :
         {"system_status", "system_telemetry", "get_system_info", "Get-System-Info"}) {
        auto r = run_execute(action, "ignored");
        ASSERT_TRUE(r.has_value()) << action << ": " << r.error().display();
        ASSERT_TRUE(r->is_object());
        std::string keys;
        for (const auto& [k, v] : r->items())
            if (k != "gpu")
                keys += k + ",";
        EXPECT_EQ(keys, "general,cpu,memory,swap,disks,networks,containers,") << action;
    }
    // The container figures came through the statistics command.
    bool stats = false;
    for (const auto& call : docker.calls())
        stats = stats || call.starts_with(R"(["stats")");
    EXPECT_TRUE(stats);
}

namespace asio = boost::asio;
using event::subscribers::HandlerResult;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<HandlerResult> throws_at_once(std::string payload) {
    throw std::runtime_error("bad " + payload);
    co_return HandlerResult{};
}

asio::awaitable<HandlerResult> throws_after_a_wait(std::string) {
    co_await pause(std::chrono::milliseconds(5));
    throw std::logic_error("gave up");
}

asio::awaitable<HandlerResult> throws_an_int(std::string) {
    co_await pause(std::chrono::milliseconds(1));
    throw 42;
}

// An aborted operation of the handler's own (not a cancelled task) is an outcome too.
asio::awaitable<HandlerResult> throws_aborted(std::string) {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return HandlerResult{};
}

std::atomic<bool> long_wait_started{false};

asio::awaitable<HandlerResult> waits_long(std::string) {
    long_wait_started = true;
    co_await pause(std::chrono::seconds(30));
    co_return HandlerResult{};
}

constexpr event::subscribers::Command kThrowing[] = {
    {"at_once", &throws_at_once, false}, {"after_wait", &throws_after_a_wait, true},
    {"int", &throws_an_int, true},       {"aborted", &throws_aborted, false},
    {"waits_long", &waits_long, true},
};

// Whatever a handler throws ends as a failed result carrying the text, so the command is still
// answered.
TEST(Execute, HandlerExceptionsBecomeFailedResults) {
    struct Case {
        std::string action;
        std::string outcome;
    };
    const std::string failed = "error: command execution failed: handler ended with an exception: ";
    const Case cases[] = {
        {"At-Once", failed + "bad {}"},
        {"after_wait", failed + "gave up"},
        {"int", failed + "unknown exception"},
        {"aborted", failed + boost::system::system_error(asio::error::operation_aborted).what()},
    };
    for (const auto& c : cases) {
        platform::runtime::Runtime rt;
        auto r = rt.block_on(event::subscribers::execute(kThrowing, c.action, "{}"));
        EXPECT_EQ(outcome_text(r), c.outcome) << c.action;
    }
}

// The calling task's cancellation is no outcome: it unwinds the task as before.
TEST(Execute, CancelledTaskIsNotTurnedIntoAResult) {
    platform::runtime::Runtime rt;
    bool got_result = false;
    bool aborted = false;
    long_wait_started = false;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto task = platform::runtime::spawn(
            co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
                try {
                    platform::discard(
                        co_await event::subscribers::execute(kThrowing, "waits_long", "{}"));
                    got_result = true;
                } catch (const boost::system::system_error& e) {
                    aborted = e.code() == asio::error::operation_aborted;
                    throw;
                }
            });
        // Cancelled inside the handler: a task cancelled before its first step never gets to
        // the try block.
        const bool started =
            co_await test_support::eventually([] { return long_wait_started.load(); });
        EXPECT_TRUE(started);
        task.abort();
        co_await task.join();
    }());
    EXPECT_FALSE(got_result);
    EXPECT_TRUE(aborted);
}

}  // namespace
