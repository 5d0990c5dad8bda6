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
using camera_test::TestSeam;
namespace camera = event::subscribers::camera;
namespace capture = event::subscribers::camera::capture;

class RecordingCommand : public camera_test::CommandFixture {
  protected:
    RecordingCommand() : CommandFixture("recording", camera::recording) {}
};

TEST_F(RecordingCommand, CompletedRecordingIsUploaded) {
    // The stream ends before the requested 600 s: a shorter file, still completed.
    const auto [file, log] =
        completed("r-1", R"({"recording_uuid":"r-1","status":"completed","duration_seconds":600,)"
                         R"("error":null})");
    EXPECT_EQ(file.at("filename"), "r-1.mp4");
    EXPECT_EQ(file.at("content_type"), "video/mp4");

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

    EXPECT_EQ(log,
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
    std::vector<Case> cases;
    for (const auto& source : refused_sources())
        cases.push_back({source.name, source.payload, TestSeam::failing(refused), source.error, 0});
    const std::vector<Case> cameras = {
        {"camera unreachable", R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x"})",
         TestSeam::failing(refused), refused, 3},
        // 0 s records for one second; the error shows what was asked.
        {"no keyframe", R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":0})",
         no_keyframe, "no keyframe received within 0s", 3, 0},
        {"camera falls silent",
         R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":5})", silent,
         "RTSP read timed out: deadline has elapsed", 3, 5},
    };
    cases.insert(cases.end(), cameras.begin(), cameras.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.calls.clear();
        t.sleeps.clear();
        t.openers = {c.camera};
        const std::size_t before = backend.requests().size();
        subscribers_test::LogCapture logs;
        auto r = run(c.payload);
        nlohmann::ordered_json expected = {{"recording_uuid", "a"},
                                           {"status", "failed"},
                                           {"duration_seconds", c.duration},
                                           {"error", c.error}};
        EXPECT_EQ(subscribers_test::outcome_text(r), expected.dump());
        EXPECT_EQ(t.calls.size(), c.opens);
        EXPECT_EQ(t.sleeps.size(), c.opens ? c.opens - 1 : 0);
        for (auto d : t.sleeps)
            EXPECT_EQ(d, std::chrono::seconds(2));
        const auto lines = logs.entries();
        for (std::size_t n = 0; n < c.opens && n < lines.size(); ++n)
            EXPECT_EQ(lines[n], "event::subscribers::camera::capture] recording attempt " +
                                    std::to_string(n + 1) + "/3 failed: " + c.error);
        expect_failure_reported(before, c.error, lines, c.opens,
                                "camera_recording uuid=a duration=" + std::to_string(c.duration) +
                                    "s status=failed http=200");
    }
}

TEST_F(RecordingCommand, RefusedPayloads) {
    expect_refused({{"[]",
                     "error: invalid payload: invalid length 0, expected struct "
                     "CameraRecordingPayload with 8 elements"},
                    {R"({"recording_uuid":"a","rtsp_url":"rtsp://h/x","duration_seconds":-1})",
                     "error: invalid payload: "}});
}

TEST_F(RecordingCommand, UploadFailureFailsTheCommand) {
    expect_upload_failure_fails(
        R"({"recording_uuid":"r","rtsp_url":"rtsp://h/x","duration_seconds":1})");
}

TEST_F(RecordingCommand, NoTemporaryDirectory) {
    expect_no_temporary_directory(R"({"recording_uuid":"r","rtsp_url":"rtsp://h/x"})");
}

TEST_F(RecordingCommand, UrlUserinfoStaysSecret) {
    expect_userinfo_secret();
}

}  // namespace
