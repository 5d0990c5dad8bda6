// The camera_recording command with a scripted camera on a hand-moved clock and the scripted
// backend: reply object, upload parts and file, log lines, attempts, refused payloads and the
// temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "config/config.hpp"
#include "event/subscribers/camera/recording.hpp"
#include "event/subscribers/support.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/mp4_check.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using camera_test::baseline;
using camera_test::part_names;
using camera_test::part_value;
using camera_test::TestSeam;
using subscribers_test::LogCapture;
using subscribers_test::outcome_text;
namespace camera = event::subscribers::camera;
namespace capture = event::subscribers::camera::capture;
using Json = nlohmann::json;

class RecordingCommand : public camera_test::CommandFixture {
  protected:
    event::subscribers::HandlerResult run(std::string payload) {
        platform::runtime::Runtime rt;
        auto seam = t.seam();
        return rt.block_on(camera::recording(std::move(payload), seam));
    }
};

TEST_F(RecordingCommand, CompletedRecordingIsUploaded) {
    // The stream ends before the requested 600 s: a shorter file, still completed.
    t.openers.push_back(TestSeam::serving(baseline(), 100ms));
    LogCapture logs;
    auto r = run(R"({"recording_uuid":"r-1","rtsp_url":"rtsp://127.0.0.1:8554/cam",)"
                 R"("username":"u","password":"p"})");
    EXPECT_EQ(outcome_text(r),
              R"({"recording_uuid":"r-1","status":"completed","duration_seconds":600,)"
              R"("error":null})");
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].user, "u");
    EXPECT_EQ(t.calls[0].pass, "p");

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/camera/recording");
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(part_names(reqs[0]),
              (std::vector<std::string>{"recording_uuid", "device_id", "status", "file"}));
    EXPECT_EQ(part_value(reqs[0], "recording_uuid"), "r-1");
    EXPECT_EQ(part_value(reqs[0], "device_id"), "dev-1");
    EXPECT_EQ(part_value(reqs[0], "status"), "completed");
    const Json& file = reqs[0].at("parts").back();
    EXPECT_EQ(file.at("filename"), "r-1.mp4");
    EXPECT_EQ(file.at("content_type"), "video/mp4");
    EXPECT_TRUE(tmp_empty());

    const auto uploaded = backend.saved_file(file);
    const auto facts = test_support::mp4_facts(uploaded);
    EXPECT_EQ(facts.errors, "");
    EXPECT_EQ(facts.compatible_brands, "isomiso2avc1mp41");
    EXPECT_EQ(facts.nb_read_frames, static_cast<long>(baseline().frames.size()));
    const auto md5s = test_support::mp4_packet_md5s(uploaded);
    ASSERT_EQ(md5s.size(), baseline().frames.size());
    for (std::size_t i = 0; i < md5s.size(); ++i)
        EXPECT_EQ(md5s[i], test_support::md5_hex(baseline().frames[i].data)) << i;
    EXPECT_TRUE(test_support::decodes_cleanly(uploaded));

    EXPECT_EQ(logs.entries(),
              (std::vector<std::string>{"event::subscribers::camera] camera_recording uuid=r-1 "
                                        "duration=600s status=completed http=200"}));
}

// Captures that fail are reported with a status-only upload and a result object.
TEST_F(RecordingCommand, FailedCapturesAreReported) {
    const std::string refused =
        "RTSP DESCRIBE failed: Unable to connect to RTSP server: Connection refused";
    struct Case {
        const char* name;
        std::string payload;
        TestSeam::Opener camera;
        std::string error;
        std::size_t opens;
        unsigned duration = 600;  // as the reply echoes it
    };
    // Frames that never make a keyframe, then the end.
    std::vector<camera_test::ScriptedSource::Step> p_frames;
    for (int i = 0; i < 40; ++i)
        p_frames.push_back({i * 100ms, capture::SourceFrame{.timestamp = i * 9000,
                                                            .is_random_access_point = false,
                                                            .data = {0, 0, 0, 1, 0x41}}});
    std::vector<camera_test::ScriptedSource::Step> stalls = {
        {0ms,
         capture::SourceFrame{
             .timestamp = 0, .is_random_access_point = true, .data = baseline().frames[0].data}}};
    const auto no_keyframe = TestSeam::scripted(baseline().sps, baseline().pps, p_frames, false);
    const auto silent = TestSeam::scripted(baseline().sps, baseline().pps, stalls, false);
    const std::vector<Case> cases = {
        {"empty rtsp_url", R"({"recording_uuid":"a","rtsp_url":""})", TestSeam::failing(refused),
         "rtsp_url required for rtsp camera", 0},
        {"no rtsp_url", R"(["a"])", TestSeam::failing(refused), "rtsp_url required for rtsp camera",
         0},
        {"realsense without serial", R"({"recording_uuid":"a","source_type":"realsense"})",
         TestSeam::failing(refused), "serial_number required for realsense camera", 0},
        {"realsense with serial",
         R"({"recording_uuid":"a","source_type":"realsense","serial_number":"123"})",
         TestSeam::failing(refused), "realsense support not compiled into this agent build", 0},
        {"camera unreachable", R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x"})",
         TestSeam::failing(refused), refused, 3},
        // 0 s records for one second; the error shows what was asked.
        {"no keyframe", R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":0})",
         no_keyframe, "no keyframe received within 0s", 3, 0},
        {"camera falls silent",
         R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":5})", silent,
         "RTSP read timed out: deadline has elapsed", 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.calls.clear();
        t.sleeps.clear();
        t.openers = {c.camera};
        const std::size_t before = backend.requests().size();
        LogCapture logs;
        auto r = run(c.payload);
        nlohmann::ordered_json expected = {{"recording_uuid", "a"},
                                           {"status", "failed"},
                                           {"duration_seconds", c.duration},
                                           {"error", c.error}};
        EXPECT_EQ(outcome_text(r), expected.dump());
        EXPECT_EQ(t.calls.size(), c.opens);
        EXPECT_EQ(t.sleeps.size(), c.opens ? c.opens - 1 : 0);
        for (auto d : t.sleeps)
            EXPECT_EQ(d, std::chrono::seconds(2));
        auto reqs = backend.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(part_names(reqs.back()),
                  (std::vector<std::string>{"recording_uuid", "device_id", "status", "error"}));
        EXPECT_EQ(part_value(reqs.back(), "status"), "failed");
        EXPECT_EQ(part_value(reqs.back(), "error"), c.error);
        const auto lines = logs.entries();
        ASSERT_EQ(lines.size(), c.opens + 2);
        for (std::size_t n = 0; n < c.opens; ++n)
            EXPECT_EQ(lines[n], "event::subscribers::camera::capture] recording attempt " +
                                    std::to_string(n + 1) + "/3 failed: " + c.error);
        EXPECT_EQ(lines[lines.size() - 2],
                  "event::subscribers::camera] recording capture failed: " + c.error);
        EXPECT_EQ(lines.back(), "event::subscribers::camera] camera_recording uuid=a duration=" +
                                    std::to_string(c.duration) + "s status=failed http=200");
        EXPECT_TRUE(tmp_empty());
    }
}

// Unreadable payloads and uuids that are not plain file names: no directory, no camera, no
// upload.
TEST_F(RecordingCommand, RefusedPayloads) {
    t.openers.push_back(TestSeam::serving(baseline()));
    struct Case {
        std::string payload;
        std::string prefix;
    };
    const std::string not_plain =
        "error: invalid payload: recording_uuid must be a plain file name";
    const std::vector<Case> cases = {
        {"not json", "error: invalid payload: "},
        {R"({"rtsp_url":"rtsp://h/x"})", "error: invalid payload: missing field `recording_uuid`"},
        {"[]",
         "error: invalid payload: invalid length 0, expected struct CameraRecordingPayload "
         "with 8 elements"},
        {R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":-1})",
         "error: invalid payload: "},
        {R"({"recording_uuid":"../../etc/x","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"recording_uuid":"/tmp/x","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"recording_uuid":"..","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"recording_uuid":".","rtsp_url":"rtsp://h/x"})", not_plain},
        {R"({"recording_uuid":"a\u0000b","rtsp_url":"rtsp://h/x"})", not_plain},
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

TEST_F(RecordingCommand, UploadFailureFailsTheCommand) {
    t.openers.push_back(TestSeam::serving(baseline()));
    backend.set_script({{"default", {{"status", 500}, {"body", "oops"}}}});
    LogCapture logs;
    auto r = run(R"({"recording_uuid":"r","rtsp_url":"rtsp://h/x","duration_seconds":1})");
    EXPECT_EQ(outcome_text(r),
              "error: command execution failed: recording upload: recording upload failed (500): "
              "oops");
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(part_names(backend.requests()[0]).back(), "file");
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_TRUE(tmp_empty());
}

TEST_F(RecordingCommand, NoTemporaryDirectory) {
    ::setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
    auto r = run(R"({"recording_uuid":"r","rtsp_url":"rtsp://h/x"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<qelvor_core::error::Error::CommandFailed>());
    EXPECT_TRUE(t.calls.empty());
    EXPECT_TRUE(backend.requests().empty());
}

// The camera URL's user name and password reach neither the reply, nor the upload, nor a log.
TEST_F(RecordingCommand, UrlUserinfoStaysSecret) {
    t.openers.push_back(TestSeam::failing(
        "RTSP DESCRIBE failed: Invalid argument: URL must not contain credentials "
        "(rtsp://admin:hunter2@10.1.1.1/live)"));
    LogCapture logs;
    auto r = run(R"({"recording_uuid":"s","rtsp_url":"rtsp://admin:hunter2@10.1.1.1/live"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome_text(r).find("hunter2"), std::string::npos) << outcome_text(r);
    EXPECT_NE(outcome_text(r).find("rtsp://10.1.1.1/live"), std::string::npos);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(part_value(backend.requests()[0], "error").find("hunter2"), std::string::npos);
    for (const auto& line : logs.entries())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
