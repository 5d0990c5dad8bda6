// What the command intake logs and derives from a payload before any handler runs.
#include "agent/command_intake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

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
        // No credentials: an "@" in the path or query is not userinfo.
        {R"({"rtsp_url":"rtsp://cam/a@b"})", R"({"rtsp_url":"rtsp://cam/a@b"})"},
        {R"({"rtsp_url":"rtsp://cam?x=a@b"})", R"({"rtsp_url":"rtsp://cam?x=a@b"})"},
        {R"({"rtsp_url":"rtsp://cam/live"})", R"({"rtsp_url":"rtsp://cam/live"})"},
        {R"({"cameras":[{"rtsp_url":"rtsp://u:p@c1/"}]})",
         R"({"cameras":[{"rtsp_url":"rtsp://***@c1/"}]})"},
        // Container environment: names kept, values masked.
        {R"({"env":["TOKEN=abc","EMPTY=","FLAG",3]})",
         R"({"env":["TOKEN=***","EMPTY=***","FLAG",3]})"},
        {R"({"env":["A=b=c"]})", R"({"env":["A=***"]})"},
        // Nothing to mask, or not JSON at all: logged as received.
        {R"({"id":"1","image":"nginx"})", R"({"id":"1","image":"nginx"})"},
        {"not json {password}", "not json {password}"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masked_payload(c.payload), c.logged) << c.payload;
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
