// The camera_snapshot command end to end with a scripted camera and the scripted backend:
// result object, upload fields, log lines, refused payloads and the temporary directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "config/config.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/snapshot.hpp"
#include "event/subscribers/support.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using camera_test::TestSeam;
using subscribers_test::LogCapture;
using subscribers_test::outcome_text;
using test_support::sha256_hex;
namespace camera = event::subscribers::camera;
namespace capture = event::subscribers::camera::capture;
using Json = nlohmann::json;

using camera_test::baseline;
using camera_test::part_names;
using camera_test::part_value;

class SnapshotCommand : public camera_test::CommandFixture {
  protected:
    event::subscribers::HandlerResult run(std::string payload) {
        platform::runtime::Runtime rt;
        auto seam = t.seam();
        return rt.block_on(camera::snapshot(std::move(payload), seam));
    }
};

TEST_F(SnapshotCommand, CompletedSnapshotIsUploaded) {
    t.openers.push_back(TestSeam::serving(baseline(), 100ms));
    LogCapture logs;
    auto r = run(R"({"snapshot_uuid":"s-1","rtsp_url":"rtsp://127.0.0.1:8554/cam",)"
                 R"("username":"u","password":"p"})");
    EXPECT_EQ(outcome_text(r), R"({"snapshot_uuid":"s-1","status":"completed","error":null})");
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].user, "u");
    EXPECT_EQ(t.calls[0].pass, "p");

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/camera/snapshot");
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(part_names(reqs[0]),
              (std::vector<std::string>{"snapshot_uuid", "device_id", "status", "file"}));
    EXPECT_EQ(part_value(reqs[0], "snapshot_uuid"), "s-1");
    EXPECT_EQ(part_value(reqs[0], "device_id"), "dev-1");
    EXPECT_EQ(part_value(reqs[0], "status"), "completed");
    const Json& file = reqs[0].at("parts").back();
    EXPECT_EQ(file.at("filename"), "s-1.jpg");
    EXPECT_EQ(file.at("content_type"), "image/jpeg");
    EXPECT_TRUE(tmp_empty());

    // The encoder is deterministic: the same frames give the same bytes, which ffmpeg reads as
    // the stream's picture.
    test_support::TempDir check;
    platform::runtime::ManualClock clock;
    camera_test::ScriptedSource again(clock, baseline().sps, baseline().pps,
                                      camera_test::frames_as_steps(baseline(), 0ms, 40ms));
    platform::runtime::Runtime rt;
    auto w = rt.block_on(capture::snapshot_from_source(again, clock, check / "s.jpg"));
    ASSERT_TRUE(w);
    const auto bytes = camera_test::read_file(check / "s.jpg");
    EXPECT_EQ(file.at("size"), bytes.size());
    EXPECT_EQ(file.at("sha256"), sha256_hex(bytes));
    const auto p = camera_test::probe(check / "s.jpg");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(p.pix_fmt, "yuvj444p");

    EXPECT_EQ(logs.entries(),
              (std::vector<std::string>{
                  "event::subscribers::camera] camera_snapshot uuid=s-1 status=completed "
                  "http=200"}));
}

// Captures that fail are reported with a status-only upload and a result object.
TEST_F(SnapshotCommand, FailedCapturesAreReported) {
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
        std::size_t opens;
    };
    const std::vector<Case> cases = {
        {"empty rtsp_url", R"({"snapshot_uuid":"a","rtsp_url":""})",
         "rtsp_url required for rtsp camera", 0},
        {"no rtsp_url", R"(["a"])", "rtsp_url required for rtsp camera", 0},
        {"realsense without serial", R"({"snapshot_uuid":"a","source_type":"realsense"})",
         "serial_number required for realsense camera", 0},
        {"realsense with empty serial",
         R"({"snapshot_uuid":"a","source_type":"realsense","serial_number":""})",
         "serial_number required for realsense camera", 0},
        {"realsense with serial",
         R"({"snapshot_uuid":"a","source_type":"realsense","serial_number":"123"})",
         "realsense support not compiled into this agent build", 0},
        {"camera fails three times", R"({"snapshot_uuid":"a","rtsp_url":"rtsp://h/x"})",
         "RTSP DESCRIBE failed: Unable to connect to RTSP server: Connection refused", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.calls.clear();
        t.openers = {TestSeam::failing(
            "RTSP DESCRIBE failed: Unable to connect to RTSP server: Connection refused")};
        backend.set_script({{"default", {{"status", 200}}}});
        const std::size_t before = backend.requests().size();
        LogCapture logs;
        auto r = run(c.payload);
        nlohmann::ordered_json expected = {
            {"snapshot_uuid", "a"}, {"status", "failed"}, {"error", c.error}};
        EXPECT_EQ(outcome_text(r), expected.dump());
        EXPECT_EQ(t.calls.size(), c.opens);
        auto reqs = backend.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(part_names(reqs.back()),
                  (std::vector<std::string>{"snapshot_uuid", "device_id", "status", "error"}));
        EXPECT_EQ(part_value(reqs.back(), "status"), "failed");
        EXPECT_EQ(part_value(reqs.back(), "error"), c.error);
        const auto lines = logs.entries();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.size(), c.opens + 2);
        EXPECT_EQ(lines[lines.size() - 2],
                  "event::subscribers::camera] snapshot capture failed: " + c.error);
        EXPECT_EQ(lines.back(),
                  "event::subscribers::camera] camera_snapshot uuid=a status=failed http=200");
        EXPECT_TRUE(tmp_empty());
    }
}

// Unreadable payloads and uuids that are not plain file names: no directory, no camera, no
// upload.
TEST_F(SnapshotCommand, RefusedPayloads) {
    t.openers.push_back(TestSeam::serving(baseline()));
    struct Case {
        std::string payload;
        std::string prefix;
    };
    const std::string not_plain = "error: invalid payload: snapshot_uuid must be a plain file name";
    const std::vector<Case> cases = {
        {"not json", "error: invalid payload: "},
        {R"({"rtsp_url":"rtsp://h/x"})", "error: invalid payload: missing field `snapshot_uuid`"},
        {"[]",
         "error: invalid payload: invalid length 0, expected struct CameraSnapshotPayload "
         "with 7 elements"},
        {R"({"snapshot_uuid":"../../etc/x","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"snapshot_uuid":"/tmp/x","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"snapshot_uuid":"a/b","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"snapshot_uuid":"..","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"snapshot_uuid":".","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"snapshot_uuid":"a\u0000b","rtsp_url":"rtsp://h/x"})", not_plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        LogCapture logs;
        auto r = run(c.payload);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<qelvor_core::error::Error::InvalidPayload>());
        EXPECT_TRUE(outcome_text(r).starts_with(c.prefix)) << outcome_text(r);
        EXPECT_TRUE(logs.entries().empty());
        EXPECT_TRUE(tmp_empty());
    }
    EXPECT_TRUE(t.calls.empty());
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SnapshotCommand, UploadFailureFailsTheCommand) {
    t.openers.push_back(TestSeam::serving(baseline()));
    backend.set_script({{"default", {{"status", 500}, {"body", "oops"}}}});
    LogCapture logs;
    auto r = run(R"({"snapshot_uuid":"s","rtsp_url":"rtsp://h/x"})");
    EXPECT_EQ(outcome_text(r),
              "error: command execution failed: snapshot upload: snapshot upload failed (500): "
              "oops");
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(part_names(backend.requests()[0]).back(), "file");
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_TRUE(tmp_empty());
}

TEST_F(SnapshotCommand, NoTemporaryDirectory) {
    ::setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
    auto r = run(R"({"snapshot_uuid":"s","rtsp_url":"rtsp://h/x"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qelvor_core::error::Error::CommandFailed>());
    EXPECT_TRUE(t.calls.empty());
    EXPECT_TRUE(backend.requests().empty());
}

// The camera URL's user name and password reach neither the reply, nor the upload, nor a log.
TEST_F(SnapshotCommand, UrlUserinfoStaysSecret) {
    t.openers.push_back(TestSeam::failing(
        "RTSP DESCRIBE failed: Invalid argument: URL must not contain credentials "
        "(rtsp://admin:hunter2@10.1.1.1/live)"));
    LogCapture logs;
    auto r = run(R"({"snapshot_uuid":"s","rtsp_url":"rtsp://admin:hunter2@10.1.1.1/live"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome_text(r).find("hunter2"), std::string::npos) << outcome_text(r);
    EXPECT_NE(outcome_text(r).find("rtsp://10.1.1.1/live"), std::string::npos);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(part_value(backend.requests()[0], "error").find("hunter2"), std::string::npos);
    for (const auto& line : logs.entries())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(SnapshotCommand, DeviceId) {
    EXPECT_EQ(camera::device_id(), "dev-1");
    config::set_device_id("");
    ::setenv("QELVOR_DEVICE_ID", "", 1);
    EXPECT_EQ(camera::device_id(), "");
    ::setenv("QELVOR_DEVICE_ID", "env-dev", 1);
    EXPECT_EQ(camera::device_id(), "env-dev");
    ::unsetenv("QELVOR_DEVICE_ID");
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(camera::device_id(), host);

    EXPECT_EQ(camera::require_serial("sn").value(), "sn");
    EXPECT_EQ(camera::require_serial("").error().display(),
              "serial_number required for realsense camera");
    EXPECT_FALSE(camera::require_serial(std::nullopt));
}

}  // namespace
