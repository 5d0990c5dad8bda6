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
namespace camera = event::subscribers::camera;
namespace capture = event::subscribers::camera::capture;

using camera_test::baseline;

class SnapshotCommand : public camera_test::CommandFixture {
  protected:
    SnapshotCommand() : CommandFixture("snapshot", camera::snapshot) {}
};

TEST_F(SnapshotCommand, CompletedSnapshotIsUploaded) {
    const auto [file, log] =
        completed("s-1", R"({"snapshot_uuid":"s-1","status":"completed","error":null})");
    EXPECT_EQ(file.at("filename"), "s-1.jpg");
    EXPECT_EQ(file.at("content_type"), "image/jpeg");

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
    EXPECT_EQ(file.at("sha256"), test_support::sha256_hex(bytes));
    const auto p = camera_test::probe(check / "s.jpg");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(p.pix_fmt, "yuvj444p");

    EXPECT_EQ(log, (std::vector<std::string>{
                       "event::subscribers::camera] camera_snapshot uuid=s-1 status=completed "
                       "http=200"}));
}

// Captures that fail are reported with a status-only upload and a result object.
TEST_F(SnapshotCommand, FailedCapturesAreReported) {
    const std::string refused =
        "RTSP DESCRIBE failed: Unable to connect to RTSP server: Connection refused";
    auto cases = refused_sources();
    cases.push_back(
        {"camera fails three times", R"({"snapshot_uuid":"a","rtsp_url":"rtsp://h/x"})", refused});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.calls.clear();
        t.openers = {TestSeam::failing(refused)};
        backend.set_script({{"default", {{"status", 200}}}});
        const std::size_t before = backend.requests().size();
        subscribers_test::LogCapture logs;
        auto r = run(c.payload);
        nlohmann::ordered_json expected = {
            {"snapshot_uuid", "a"}, {"status", "failed"}, {"error", c.error}};
        EXPECT_EQ(subscribers_test::outcome_text(r), expected.dump());
        const std::size_t opens = c.error == refused ? 3 : 0;
        EXPECT_EQ(t.calls.size(), opens);
        expect_failure_reported(before, c.error, logs.entries(), opens,
                                "camera_snapshot uuid=a status=failed http=200");
    }
}

TEST_F(SnapshotCommand, RefusedPayloads) {
    expect_refused({{"[]",
                     "error: invalid payload: invalid length 0, expected struct "
                     "CameraSnapshotPayload with 7 elements"}});
}

TEST_F(SnapshotCommand, UploadFailureFailsTheCommand) {
    expect_upload_failure_fails(R"({"snapshot_uuid":"s","rtsp_url":"rtsp://h/x"})");
}

TEST_F(SnapshotCommand, NoTemporaryDirectory) {
    expect_no_temporary_directory(R"({"snapshot_uuid":"s","rtsp_url":"rtsp://h/x"})");
}

TEST_F(SnapshotCommand, UrlUserinfoStaysSecret) {
    expect_userinfo_secret();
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
