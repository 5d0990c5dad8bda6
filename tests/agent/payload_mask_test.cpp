// No planted camera password reaches the "Received on" line, a command status or a reply,
// whatever shape the payload has.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_intake.hpp"
#include "agent/payload_mask_cases.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/models/camera.hpp"
#include "core/models/docker.hpp"
#include "platform/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/temp_dir.hpp"

namespace payload_mask_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using payload_mask_cases::Case;
using qelvor_client::masked_payload;

// The first run of four bytes of `password` (all of it when shorter) that `text` shows.
std::string shown_part(std::string_view text, std::string_view password) {
    const std::size_t n = std::min<std::size_t>(4, password.size());
    for (std::size_t i = 0; i + n <= password.size(); ++i) {
        if (text.find(password.substr(i, n)) != std::string_view::npos)
            return std::string(password.substr(i, n));
    }
    return {};
}

TEST(PayloadMask, NoPlantedPasswordInTheLoggedPayload) {
    for (const auto& c : payload_mask_cases::cases()) {
        const std::string logged = masked_payload(c.payload, c.action);
        EXPECT_EQ(shown_part(logged, c.password), "")
            << c.action << " " << c.payload.substr(0, 200) << "\n-> " << logged.substr(0, 200);
    }
}

// What the line still shows: the shape, the ids and every field that is not secret.
TEST(PayloadMask, KeepsWhatIsNotSecret) {
    struct Row {
        std::string action;
        std::string payload;
        std::string logged;
    };
    const Row rows[] = {
        {"camera_snapshot", R"(["m1","rtsp","rtsp://u:p@cam/x",null,null,"cam","pw",1])",
         R"(["m1","rtsp","rtsp://***@cam/x",null,null,"cam","***","***"])"},
        {"camera_recording", R"(["r1","rtsp",null,null,{"fps":5},"cam",null,30])",
         R"(["r1","rtsp",null,null,{"fps":5},"cam",null,30])"},
        {"camera_discover", R"(["10.0.0.0/24",3,[554],[["admin","pw"],{"username":"u"}]])",
         R"(["10.0.0.0/24",3,[554],[["***","***"],{"username":"***"}]])"},
        {"container_run", R"(["nginx","",""," web",["80:80"],["A=1","B"],[],null])",
         R"(["nginx","",""," web",["80:80"],["A=***","B"],[],null])"},
        // Without a record for the action an array is read by no position.
        {"system_status", R"(["pw"])", R"(["pw"])"},
        {"", R"({"id":"1","password":null,"PassWord":1,"db_password":[2]})",
         R"({"id":"1","password":null,"PassWord":"***","db_password":"***"})"},
        {"", R"({"rtsp://u:p@h/x":"rtsp://h/a@b","u":"u:p@h"})",
         R"({"rtsp://***@h/x":"rtsp://***@b","u":"u:p@h"})"},
        {"", R"({"rtsp_url":"u:p@cam/live","s":"see RTSP://u:p@a and rtsp://v:q/w@b"})",
         R"({"rtsp_url":"***@cam/live","s":"see RTSP://***@b"})"},
        // "Has a scheme" only from a scheme at the start; secret query parameters by name.
        {"", R"({"rtsp_url":"cam:pw@h:9/cam?next=rtsp://x","u":"rtsp://h/c?PassWord=pw&a=1#f"})",
         R"({"rtsp_url":"***@h:9/cam?next=rtsp://x","u":"rtsp://h/c?PassWord=***&a=1#f"})"},
        {"", R"({"s":"see http://h/x?pwd=pw;token=t&Client_Secret=s and more"})",
         R"({"s":"see http://h/x?pwd=***;token=***&Client_Secret=*** and more"})"},
        {"", R"({"env":["TOKEN=abc","EMPTY=","FLAG",3,{"k":"v"}]})",
         R"({"env":["TOKEN=***","EMPTY=***","FLAG","***",{"***":"***"}]})"},
        {"", R"("{\"password\":\"pw\",\"id\":\"1\"}")", R"("{\"password\":\"***\",\"id\":\"1\"}")"},
        {"", R"({"a\"b":"x"})", R"({"a\"b":"***"})"},
        // Text that does not parse: every string and word masked but known keys and the
        // plain values of keys that are never secret.
        {"camera_snapshot",
         R"({"id":"r-1","snapshot_uuid":"s1","source_type":"rtsp","password":"pw","x":1} tail)",
         R"({"id":"r-1","snapshot_uuid":"s1","source_type":"rtsp","password":"***","***":***} ***)"},
        {"camera_recording", R"({"recording_uuid":"r1","duration_seconds":30,"rtsp_url":"rtsp:/)",
         R"({"recording_uuid":"r1","duration_seconds":30,"rtsp_url":"***)"},
        {"", R"({"id":"a\"b","action":"x@y"}})", R"({"id":"***","action":"***"}})"},
        {"", R"({"id" "1"} {"id":"1" "x"})", R"({"***" "***"} {"id":"***" "***"})"},
        {"", R"({"id":abc,"timeout_secs":30,"action":null} x)",
         R"({"id":***,"timeout_secs":30,"action":null} ***)"},
        {"", "not json {password}", "*** *** {***}"},
        {"", "", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(masked_payload(r.payload, r.action), r.logged) << r.action << " " << r.payload;
}

template <auto Read>
std::string error_of(const std::string& text) {
    auto read = Read(text);
    return read ? std::string() : read.error().display();
}

// The readers' error texts name the field and the kind of value, never a secret value nor a
// payload sent as one string; other values are still quoted, URL userinfo masked.
TEST(PayloadMask, ReaderErrorsShowNoSecret) {
    using qelvor_core::models::camera::read_discover_payload;
    using qelvor_core::models::camera::read_recording_payload;
    using qelvor_core::models::camera::read_snapshot_payload;
    using qelvor_core::models::docker::read_docker_payload;
    struct Row {
        std::string text;
        std::string error;
        std::string (*read)(const std::string&);
    };
    const auto snapshot = &error_of<&read_snapshot_payload>;
    const auto recording = &error_of<&read_recording_payload>;
    const auto discover = &error_of<&read_discover_payload>;
    const auto docker = &error_of<&read_docker_payload>;
    const Row rows[] = {
        {R"({"snapshot_uuid":"s1","password":7770121})",
         "invalid type: integer, expected a string for field `password` at line 1 column 40",
         snapshot},
        {R"(["m1","rtsp",null,null,null,"cam",{"k":"v"}])",
         "invalid type: map, expected a string at line 1 column 34", snapshot},
        {R"("{\"snapshot_uuid\":\"s1\",\"password\":\"pw\"}")",
         "invalid type: string, expected struct CameraSnapshotPayload at line 1 column 48",
         snapshot},
        {R"(["m1","rtsp://admin:pw@cam/x"])",
         "unknown variant `rtsp://***@cam/x`, expected `rtsp` or `realsense` at line 1 column 29",
         snapshot},
        {R"({"recording_uuid":"r1","password":1.5})",
         "invalid type: floating point, expected a string for field `password` at line 1 "
         "column 37",
         recording},
        {R"({"recording_uuid":"r1","duration_seconds":"rtsp://a:pw@h"})",
         R"(invalid type: string "rtsp://***@h", expected u32 at line 1 column 57)", recording},
        {R"({"recording_uuid":"r1","duration_seconds":"5"})",
         R"(invalid type: string "5", expected u32 at line 1 column 45)", recording},
        {R"({"credentials":[["admin",false]]})",
         "invalid type: boolean, expected a string for field `password` at line 1 column 30",
         discover},
        {R"({"credentials":["admin:pw"]})",
         "invalid type: string, expected struct Cred for field `credentials` at line 1 column 26",
         discover},
        {R"({"credentials":[{"username":5}]})",
         "invalid type: integer, expected a string for field `credentials` at line 1 column 29",
         discover},
        {R"({"env":"DB_PASSWORD=pw"})",
         "invalid type: string, expected a sequence for field `env` at line 1 column 23", docker},
        {R"({"env":["A=1",77]})",
         "invalid type: integer, expected a string for field `env` at line 1 column 16", docker},
        {R"({"ports":"80:80"})",
         R"(invalid type: string "80:80", expected a sequence at line 1 column 16)", docker},
        {R"("web")", "invalid type: string, expected struct DockerPayload at line 1 column 5",
         docker},
        // A string that holds JSON is named by its kind and field, also where it names a
        // variant, and after blanks, a byte order mark or a form feed.
        {R"({"snapshot_uuid":"s1","realsense":"{\"password\":\"pw\"}"})",
         "invalid type: string, expected struct RealsenseCfg for field `realsense` at line 1 "
         "column 57",
         snapshot},
        {R"({"snapshot_uuid":"s1","source_type":"{\"password\":\"pw\"}"})",
         "unknown variant, expected `rtsp` or `realsense` for field `source_type` at line 1 "
         "column 59",
         snapshot},
        {"{\"snapshot_uuid\":\"s1\",\"source_type\":\" \\f\xEF\xBB\xBF[\\\"pw\\\"]\"}",
         "unknown variant, expected `rtsp` or `realsense` for field `source_type` at line 1 "
         "column 52",
         snapshot},
        {R"({"recording_uuid":"r1","duration_seconds":"\"pw\""})",
         "invalid type: string, expected u32 for field `duration_seconds` at line 1 column 50",
         recording},
        {R"({"ports":"{\"a\":\"pw\"}"})",
         "invalid type: string, expected a sequence for field `ports` at line 1 column 25", docker},
        // Other strings are still quoted.
        {R"({"snapshot_uuid":"s1","source_type":"x{pw"})",
         "unknown variant `x{pw`, expected `rtsp` or `realsense` at line 1 column 42", snapshot},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.read(r.text), r.error) << r.text;
}

// Stand-ins for the handlers up to where they read the payload: the same readers, and a
// reading failure answered as the camera and container handlers answer it. (Dispatch sends
// every "camera_" action to the camera handlers, so the stand-ins go by other names.)
template <auto Read>
asio::awaitable<event::subscribers::HandlerResult> reads_payload(std::string payload) {
    auto read = Read(payload);
    if (!read)
        co_return std::unexpected(
            qelvor_core::error::Error::invalid_payload(read.error().display()));
    co_return platform::json::Value::object();
}

constexpr event::subscribers::Command kReaders[] = {
    {"read_camera_snapshot", &reads_payload<&qelvor_core::models::camera::read_snapshot_payload>,
     true},
    {"read_camera_recording", &reads_payload<&qelvor_core::models::camera::read_recording_payload>,
     true},
    {"read_camera_discover", &reads_payload<&qelvor_core::models::camera::read_discover_payload>,
     true},
    {"read_container_run", &reads_payload<&qelvor_core::models::docker::read_docker_payload>, true},
};

mqtt::manager::MqttConnectionManager connected_manager(const test_support::Mosquitto& broker) {
    auto m = mqtt::manager::MqttConnectionManager::create(
        mqtt::config::MqttConfig(broker.uri(), "dev-1"));
    if (!m)
        throw std::runtime_error(m.error().display());
    return std::move(*m);
}

// Every case through a command task: its log lines, its statuses and its reply.
TEST(PayloadMask, NoPlantedPasswordInStatusOrReply) {
    test_support::Mosquitto broker;
    test_support::Subscriber published(broker, {"/device/dev-1/message/#"});
    auto manager = connected_manager(broker);
    test_support::LogCapture logs("trace");
    const auto& cases = payload_mask_cases::cases();
    test_support::run([&]() -> asio::awaitable<void> {
        const auto connected = co_await manager.connect();
        CO_ASSERT_TRUE(connected.has_value());
        mqtt::publisher::MqttPublisher publisher(manager.client());
        for (const auto& c : cases) {
            auto command = qelvor_client::run_async_command("dev-1", "read_" + c.action, c.payload,
                                                            std::nullopt, publisher, kReaders);
            co_await std::move(command);
        }
        const auto disconnected = co_await manager.disconnect();
        CO_ASSERT_TRUE(disconnected.has_value());
    });
    ASSERT_TRUE(published.wait_for(3 * cases.size(), 20s));
    const auto msgs = published.messages();
    ASSERT_EQ(msgs.size(), 3 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(shown_part(msgs[3 * i + k].payload, c.password), "")
                << c.payload.substr(0, 200) << "\n-> " << msgs[3 * i + k].payload.substr(0, 300);
        }
    }
    for (const auto& line : logs.entries()) {
        for (const auto& c : cases)
            EXPECT_EQ(shown_part(line, c.password), "") << line.substr(0, 300);
    }
}

// Secrets kept out by their value: capture commands through the real handlers, where telvik,
// libcurl and the reader make texts of their own from the payload. Every log line (at trace),
// both statuses, the reply and every part of the upload.
TEST(PayloadMask, NoPlantedPasswordWhereverATextQuotesIt) {
    test_support::Mosquitto broker;
    test_support::Subscriber published(broker, {"/device/dev-1/message/#"});
    test_support::Backend backend;
    backend.set_script({{"routes",
                         {{"POST /fleet-devices/event/camera/snapshot", {{"status", 200}}},
                          {"POST /fleet-devices/event/camera/recording", {{"status", 200}}}}}});
    test_support::TempDir tmp;
    const char* const tmpdir = ::getenv("TMPDIR");
    const std::optional<std::string> old_tmpdir =
        tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
    config::set_device_id("dev-1");
    config::set_access_token("tok");
    auto manager = connected_manager(broker);
    test_support::LogCapture logs("trace");
    const auto& cases = payload_mask_cases::value_cases();
    test_support::run([&]() -> asio::awaitable<void> {
        const auto connected = co_await manager.connect();
        CO_ASSERT_TRUE(connected.has_value());
        mqtt::publisher::MqttPublisher publisher(manager.client());
        // At once: each failed capture waits between its attempts.
        std::vector<platform::runtime::TaskHandle> tasks;
        for (const auto& c : cases) {
            tasks.push_back(platform::runtime::spawn(qelvor_client::run_async_command(
                "dev-1", c.action, c.payload, std::nullopt, publisher)));
        }
        for (const auto& t : tasks)
            co_await t.join();
        const auto disconnected = co_await manager.disconnect();
        CO_ASSERT_TRUE(disconnected.has_value());
    });
    config::set_device_id("");
    config::set_access_token("");
    ::unsetenv("QELVOR_BACKEND_BASE_URL");
    if (old_tmpdir)
        ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(published.wait_for(3 * cases.size(), 20s));
    const auto msgs = published.messages();
    ASSERT_EQ(msgs.size(), 3 * cases.size());
    const std::string pw = cases.front().password;
    for (const auto& m : msgs)
        EXPECT_EQ(shown_part(m.payload, pw), "") << m.topic << " " << m.payload.substr(0, 400);
    for (const auto& line : logs.entries())
        EXPECT_EQ(shown_part(line, pw), "") << line.substr(0, 400);
    const auto uploads = backend.requests();
    EXPECT_GE(uploads.size(), 10u);
    for (const auto& u : uploads)
        EXPECT_EQ(shown_part(u.dump(), pw), "") << u.dump().substr(0, 400);
}

// The intake logs the payload masked as the record of its action: array positions included.
TEST(PayloadMask, ReceivedLineMasksTheActionsRecord) {
    test_support::Mosquitto broker;
    auto manager = connected_manager(broker);
    test_support::LogCapture logs("info");
    const std::string payload = R"(["nginx","","","",[],["DB_PASSWORD=Pw7xQz9k"],[],null,"",null,)"
                                R"(null,"twelfth"])";
    test_support::run([&]() -> asio::awaitable<void> {
        auto [trigger, triggers] = platform::runtime::channel<event::reconciler::Trigger>(8);
        platform::runtime::Interrupt interrupt(co_await asio::this_coro::executor);
        qelvor_client::IntakeContext ctx{"dev-1", manager, trigger, interrupt, 5s};
        mqtt::manager::ReceivedMessage message{"/device/dev-1/message/up/container_ps/",
                                               platform::Bytes::copy_from(payload)};
        const bool go_on = co_await qelvor_client::handle_message(ctx, std::move(message));
        EXPECT_TRUE(go_on);
    });
    const auto lines = logs.entries();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "qelvor_client] Received on '/device/dev-1/message/up/container_ps/': " +
                            std::string(R"(["nginx","","","",[],["DB_PASSWORD=***"],[],null,"",)"
                                        R"(null,null,"***"])"));
    for (const auto& line : lines)
        EXPECT_EQ(shown_part(line, "Pw7xQz9k"), "") << line;
}

}  // namespace
}  // namespace payload_mask_test
