// What the command intake logs and derives from a payload before any handler runs.
#include "agent/command_intake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/runtime/channel.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qelvor_client::is_long_running;
using qelvor_client::masked_payload;
using qelvor_client::request_id_of;

// No secret reaches the log line: passwords, URL credentials and container environment values.
TEST(CommandIntake, MasksSecretsInLoggedPayloads) {
    struct Case {
        std::string payload;
        std::string logged;
    };
    const Case cases[] = {
        // Passwords at any depth and of any type.
        {R"({"password":"hunter2"})", R"({"password":"***"})"},
        {R"({"a":{"b":[{"password":7}]}})", R"({"a":{"b":[{"password":"***"}]}})"},
        {R"({"password":{"nested":"x"}})", R"({"password":"***"})"},
        {R"([{"password":"p"},{"user":"u"}])", R"([{"password":"***"},{"user":"u"}])"},
        // The userinfo of a camera URL, up to its last "@" before the path.
        {R"({"rtsp_url":"rtsp://admin:secret@10.0.0.5:554/stream"})",
         R"({"rtsp_url":"rtsp://***@10.0.0.5:554/stream"})"},
        {R"({"rtsp_url":"rtsp://a@b:c@cam/x"})", R"({"rtsp_url":"rtsp://***@cam/x"})"},
        {R"({"rtsp_url":"rtsp://admin@cam"})", R"({"rtsp_url":"rtsp://***@cam"})"},
        {R"({"rtsp_url":"user:pw@cam/live"})", R"({"rtsp_url":"***@cam/live"})"},
        // A user name or password may hold '/', '?' or '#' unencoded: whatever stands before
        // the last "@" is taken for userinfo, also where it could be a path or a query.
        {R"({"rtsp_url":"rtsp://cam/a@b"})", R"({"rtsp_url":"rtsp://***@b"})"},
        {R"({"rtsp_url":"rtsp://cam?x=a@b"})", R"({"rtsp_url":"rtsp://***@b"})"},
        {R"({"rtsp_url":"rtsp://cam/live"})", R"({"rtsp_url":"rtsp://cam/live"})"},
        {R"({"cameras":[{"rtsp_url":"rtsp://u:p@c1/"}]})",
         R"({"cameras":[{"rtsp_url":"rtsp://***@c1/"}]})"},
        // Container environment: names kept, values masked, and entries that are no
        // "NAME=value" text masked whole.
        {R"({"env":["TOKEN=abc","EMPTY=","FLAG",3]})",
         R"({"env":["TOKEN=***","EMPTY=***","FLAG","***"]})"},
        {R"({"env":["A=b=c"]})", R"({"env":["A=***"]})"},
        // Nothing to mask: logged as received; not JSON at all: masked by default.
        {R"({"id":"1","image":"nginx"})", R"({"id":"1","image":"nginx"})"},
        {"not json {password}", "*** *** {***}"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masked_payload(c.payload), c.logged) << c.payload;
}

// Camera passwords hold what they like, unencoded: the userinfo runs to the URL's last "@",
// wherever a URL stands, and a payload that does not parse is masked by default.
struct MaskCase {
    std::string payload;
    std::string logged;
};

const std::vector<MaskCase>& camera_password_cases() {
    static const std::vector<MaskCase> cases = {
        // '#', '/', '?' and '@' inside a password.
        {R"({"rtsp_url":"rtsp://cam:pw#s3cret@host/cam"})",
         R"({"rtsp_url":"rtsp://***@host/cam"})"},
        {R"({"rtsp_url":"rtsp://cam:pw/s3cret@host/cam"})",
         R"({"rtsp_url":"rtsp://***@host/cam"})"},
        {R"({"rtsp_url":"rtsp://cam:pw?s3cret@host/cam"})",
         R"({"rtsp_url":"rtsp://***@host/cam"})"},
        {R"({"rtsp_url":"rtsp://cam:p@ss/w?rd#x@host:554/cam?a=1"})",
         R"({"rtsp_url":"rtsp://***@host:554/cam?a=1"})"},
        {R"({"rtsp_url":"cam:pw#s3cret@host/cam"})", R"({"rtsp_url":"***@host/cam"})"},
        // A URL in any string, in any case of the scheme: up to the end of the string.
        {R"({"source":"rtsp://u:pw#1@cam/x"})", R"({"source":"rtsp://***@cam/x"})"},
        {R"({"note":"see RTSP://u:p@cam/a and rtsp://v:q/w@cam2"})",
         R"({"note":"see RTSP://***@cam2"})"},
        {R"({"urls":["rtsp://u:p@c1/","rtsp://c2/a@b"]})",
         R"({"urls":["rtsp://***@c1/","rtsp://***@b"]})"},
        // Not JSON (trailing garbage, cut short, or no JSON at all): masked by default, the
        // keys of our records and the plain values of never-secret keys shown.
        {R"({"password":"hunter2"} trailing)", R"({"password":"***"} ***)"},
        {R"({"snapshot_uuid":"s1","password" : "pw#s3cret","rtsp_url":"rtsp://cam:pw#s3cret@host/cam"}x)",
         R"({"snapshot_uuid":"s1","password" : "***","rtsp_url":"***"}***)"},
        {R"({"password":"a\"b,c","user":"u"}})", R"({"password":"***","***":"***"}})"},
        {R"({"password":"never closed)", R"({"password":"***)"},
        {R"({"password":12345,})", R"({"password":***,})"},
        {R"({"credentials":[{"password":{"k":"v"}},{"password":["a]",2]}]]])",
         R"({"credentials":[{"password":{"***":"***"}},{"password":["***",***]}]]])"},
        {R"({"rtsp_url":"u:p#w@cam"}})", R"({"rtsp_url":"***"}})"},
        {R"({"rtsp_url":"rtsp:\/\/u:p@cam\/x"},)", R"({"rtsp_url":"***"},)"},
        {R"({"url":"rtsp://u:p\u0040cam/x"}!)", R"({"***":"***"}***)"},
        {R"({"id":"1","url":"rtsp://cam/live"} {)", R"({"id":"1","***":"***"} {)"},
        {"rtsp://admin:pw/x@cam/live is not json", "***:***:*** *** *** ***"},
        {R"(["password", "x")", R"(["***", "***")"},
    };
    return cases;
}

TEST(CommandIntake, MasksCameraPasswordsWithDelimitersAndInTextThatIsNotJson) {
    for (const auto& c : camera_password_cases())
        EXPECT_EQ(masked_payload(c.payload), c.logged) << c.payload;
}

mqtt::manager::MqttConnectionManager make_manager(const test_support::Mosquitto& broker) {
    auto m = mqtt::manager::MqttConnectionManager::create(
        mqtt::config::MqttConfig(broker.uri(), "dev-1"));
    if (!m)
        throw std::runtime_error(m.error().display());
    return std::move(*m);
}

// The same table through the "Received on" line that message intake writes, for camera
// commands as for any other.
TEST(CommandIntake, ReceivedLineShowsNoCameraPassword) {
    test_support::Mosquitto broker;
    auto manager = make_manager(broker);
    test_support::LogCapture logs("info");
    test_support::run([&]() -> asio::awaitable<void> {
        auto [trigger, triggers] = platform::runtime::channel<event::reconciler::Trigger>(8);
        platform::runtime::Interrupt interrupt(co_await asio::this_coro::executor);
        qelvor_client::IntakeContext ctx{"dev-1", manager, trigger, interrupt, 1s};
        // The reconciler's poke: logged, then nothing is run.
        const std::string topic = "/device/dev-1/message/up/apps_state/";
        for (const auto& c : camera_password_cases()) {
            mqtt::manager::ReceivedMessage message{topic, platform::Bytes::copy_from(c.payload)};
            const bool go_on = co_await qelvor_client::handle_message(ctx, std::move(message));
            EXPECT_TRUE(go_on);
        }
    });
    const auto lines = logs.entries();
    ASSERT_EQ(lines.size(), camera_password_cases().size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& c = camera_password_cases()[i];
        EXPECT_EQ(lines[i], "qelvor_client] Received on '/device/dev-1/message/up/apps_state/': " +
                                platform::log::escape_controls(c.logged))
            << c.payload;
    }
}

asio::awaitable<event::subscribers::HandlerResult> throws_after_a_wait(std::string) {
    asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
    throw std::runtime_error("disk on fire");
}

// A handler that throws still ends its command: "pending", "failed" with the error, and the
// reply carrying it; never silence.
TEST(CommandIntake, LongRunningHandlerThatThrowsFailsWithAReply) {
    test_support::Mosquitto broker;
    test_support::Subscriber published(broker, {"/device/dev-1/message/#"});
    auto manager = make_manager(broker);
    static constexpr event::subscribers::Command kTable[] = {
        {"container_run", &throws_after_a_wait, true}};
    test_support::run([&]() -> asio::awaitable<void> {
        const auto connected = co_await manager.connect();
        CO_ASSERT_TRUE(connected.has_value());
        mqtt::publisher::MqttPublisher publisher(manager.client());
        auto command = qelvor_client::run_async_command("dev-1", "container_run", R"({"id":"r1"})",
                                                        "r1", publisher, kTable);
        co_await std::move(command);
        const auto disconnected = co_await manager.disconnect();
        CO_ASSERT_TRUE(disconnected.has_value());
    });
    ASSERT_TRUE(published.wait_for(3, 10s));
    const auto msgs = published.messages();
    ASSERT_EQ(msgs.size(), 3u);
    const std::string error =
        "command execution failed: handler ended with an exception: disk on fire";
    using nlohmann::json;
    EXPECT_EQ(msgs[0].topic, "/device/dev-1/message/down/container_run/");
    EXPECT_EQ(json::parse(msgs[0].payload)["status"], "pending");
    EXPECT_EQ(msgs[1].topic, "/device/dev-1/message/down/container_run/");
    const json failed = json::parse(msgs[1].payload);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["message_id"], "r1");
    EXPECT_EQ(failed["message"], json({{"error", error}}));
    EXPECT_EQ(msgs[2].topic, "/device/dev-1/message/up/container_run/reply");
    const json reply = json::parse(msgs[2].payload);
    EXPECT_EQ(reply["id"], "r1");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], json({{"error", error}}));
}

TEST(CommandIntake, RequestIdAndLongRunningNames) {
    EXPECT_EQ(request_id_of(R"({"id":"req-1"})"), std::optional<std::string>("req-1"));
    EXPECT_EQ(request_id_of(R"({"id":12})"), std::nullopt);
    EXPECT_EQ(request_id_of(R"(["id"])"), std::nullopt);
    EXPECT_EQ(request_id_of("nope"), std::nullopt);

    for (const char* name :
         {"camera_snapshot", "camera_recording", "camera_discover", "container_run"})
        EXPECT_TRUE(is_long_running(name)) << name;
    // Decided on the canonical name only: other spellings are answered inline.
    for (const char* name :
         {"container_ls", "system_status", "camera_snapshot ", "Camera_Snapshot", ""})
        EXPECT_FALSE(is_long_running(name)) << name;
}

}  // namespace
