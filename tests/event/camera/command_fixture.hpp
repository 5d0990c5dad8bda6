#pragma once
// What the camera command tests share: a temporary directory as TMPDIR, the scripted backend as
// the backend base URL, a device id and token, the scripted camera seam, the parts of the
// multipart uploads the backend recorded, and the checks both capture commands pass alike.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/execute.hpp"
#include "event/subscribers/support.hpp"
#include "media.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"

namespace camera_test {

inline std::vector<std::string> part_names(const nlohmann::json& request) {
    std::vector<std::string> out;
    for (const auto& p : request.at("parts"))
        out.push_back(p.at("name").get<std::string>());
    return out;
}

inline std::string part_value(const nlohmann::json& request, const std::string& name) {
    for (const auto& p : request.at("parts"))
        if (p.at("name") == name)
            return p.at("value").get<std::string>();
    return "<absent>";
}

// A refused payload and the start of the reply's text.
struct RefusedPayload {
    std::string payload;
    std::string prefix;
};

// A capture that cannot be made, and the error its reply and upload carry.
struct FailedCapture {
    const char* name;
    std::string payload;
    std::string error;
};

// What both capture commands check the same way; `kind` is "snapshot" or "recording", as the
// command's uuid field, upload path and log lines name it.
class CommandFixture : public ::testing::Test {
  protected:
    using Handler = boost::asio::awaitable<event::subscribers::HandlerResult> (*)(
        std::string payload, const event::subscribers::camera::capture::CaptureSeam& seam);

    CommandFixture(std::string kind, Handler handler) : kind_(std::move(kind)), handler_(handler) {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
        config::set_device_id("dev-1");
        config::set_access_token("tok");
    }
    ~CommandFixture() override {
        config::set_device_id("");
        config::set_access_token("");
    }
    // The command under test with the test's seam.
    event::subscribers::HandlerResult run(std::string payload) {
        platform::runtime::Runtime rt;
        auto seam = t.seam();
        return rt.block_on(handler_(std::move(payload), seam));
    }

    // Nothing is left in the temporary directory.
    bool tmp_empty() const { return std::filesystem::is_empty(tmp.path()); }
    std::string uuid_field() const { return kind_ + "_uuid"; }

    struct Completed {
        nlohmann::json file;  // the upload's file part
        std::vector<std::string> log;
    };
    // A capture of `uuid` from a camera that serves, with a user name and password: the reply,
    // the camera's call and the upload checked up to its file part.
    Completed completed(const std::string& uuid, const std::string& reply) {
        t.openers.push_back(TestSeam::serving(baseline(), std::chrono::milliseconds(100)));
        subscribers_test::LogCapture logs;
        auto r = run("{\"" + uuid_field() + "\":\"" + uuid +
                     R"(","rtsp_url":"rtsp://127.0.0.1:8554/cam","username":"u","password":"p"})");
        EXPECT_EQ(subscribers_test::outcome_text(r), reply);
        EXPECT_EQ(t.calls.size(), 1u);
        for (const auto& call : t.calls) {
            EXPECT_EQ(call.user, "u");
            EXPECT_EQ(call.pass, "p");
        }
        const auto reqs = backend.requests();
        EXPECT_EQ(reqs.size(), 1u);
        if (reqs.empty())
            return {nlohmann::json::object(), logs.entries()};
        const nlohmann::json& req = reqs[0];
        EXPECT_EQ(req.at("path"), "/fleet-devices/event/camera/" + kind_);
        EXPECT_EQ(test_support::Backend::header(req, "Authorization"), "Bearer tok");
        EXPECT_EQ(part_names(req),
                  (std::vector<std::string>{uuid_field(), "device_id", "status", "file"}));
        EXPECT_EQ(part_value(req, uuid_field()), uuid);
        EXPECT_EQ(part_value(req, "device_id"), "dev-1");
        EXPECT_EQ(part_value(req, "status"), "completed");
        EXPECT_TRUE(tmp_empty());
        return {req.at("parts").back(), logs.entries()};
    }

    // The last upload reports the failure with its error and no file; the log's last two lines
    // are the warning and the command's line, after `attempts` lines before them.
    void expect_failure_reported(std::size_t uploads_before, const std::string& error,
                                 const std::vector<std::string>& lines, std::size_t attempts,
                                 const std::string& command_line) const {
        const auto reqs = backend.requests();
        ASSERT_EQ(reqs.size(), uploads_before + 1);
        EXPECT_EQ(part_names(reqs.back()),
                  (std::vector<std::string>{uuid_field(), "device_id", "status", "error"}));
        EXPECT_EQ(part_value(reqs.back(), "status"), "failed");
        EXPECT_EQ(part_value(reqs.back(), "error"), error);
        ASSERT_EQ(lines.size(), attempts + 2);
        EXPECT_EQ(lines[lines.size() - 2],
                  "event::subscribers::camera] " + kind_ + " capture failed: " + error);
        EXPECT_EQ(lines.back(), "event::subscribers::camera] " + command_line);
        EXPECT_TRUE(tmp_empty());
    }

    // The sources that are refused before any camera is asked, with `uuid` "a".
    std::vector<FailedCapture> refused_sources() const {
        const std::string field = "\"" + uuid_field() + "\":\"a\"";
        return {
            {"empty rtsp_url", "{" + field + R"(,"rtsp_url":""})",
             "rtsp_url required for rtsp camera"},
            {"no rtsp_url", R"(["a"])", "rtsp_url required for rtsp camera"},
            {"realsense without serial", "{" + field + R"(,"source_type":"realsense"})",
             "serial_number required for realsense camera"},
            {"realsense with empty serial",
             "{" + field + R"(,"source_type":"realsense","serial_number":""})",
             "serial_number required for realsense camera"},
            {"realsense with serial",
             "{" + field + R"(,"source_type":"realsense","serial_number":"123"})",
             "realsense support not compiled into this agent build"},
        };
    }

    // Unreadable payloads and uuids that are not plain file names, `more` besides: no directory,
    // no camera, no upload.
    void expect_refused(std::vector<RefusedPayload> more) {
        t.openers.push_back(TestSeam::serving(baseline()));
        std::vector<RefusedPayload> cases = {
            {"not json", "error: invalid payload: "},
            {R"({"rtsp_url":"rtsp://h/x"})",
             "error: invalid payload: missing field `" + uuid_field() + "`"},
        };
        for (const char* uuid : {"../../etc/x", "/tmp/x", "a/b", "..", ".", R"(a\u0000b)"})
            cases.push_back(
                {"{\"" + uuid_field() + "\":\"" + uuid + R"(","rtsp_url":"rtsp://h/x"})",
                 "error: invalid payload: " + uuid_field() + " must be a plain file name"});
        cases.insert(cases.end(), more.begin(), more.end());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.payload);
            subscribers_test::LogCapture logs;
            auto r = run(c.payload);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<qelvor_core::error::Error::InvalidPayload>());
            EXPECT_TRUE(subscribers_test::outcome_text(r).starts_with(c.prefix))
                << subscribers_test::outcome_text(r);
            EXPECT_TRUE(logs.entries().empty());
            EXPECT_TRUE(tmp_empty());
        }
        EXPECT_TRUE(t.calls.empty());
        EXPECT_TRUE(backend.requests().empty());
    }

    // A refused upload fails the command with the upload's error.
    void expect_upload_failure_fails(const std::string& payload) {
        t.openers.push_back(TestSeam::serving(baseline()));
        backend.set_script({{"default", {{"status", 500}, {"body", "oops"}}}});
        subscribers_test::LogCapture logs;
        auto r = run(payload);
        EXPECT_EQ(subscribers_test::outcome_text(r), "error: command execution failed: " + kind_ +
                                                         " upload: " + kind_ +
                                                         " upload failed (500): oops");
        ASSERT_EQ(backend.requests().size(), 1u);
        EXPECT_EQ(part_names(backend.requests()[0]).back(), "file");
        EXPECT_TRUE(logs.entries().empty());
        EXPECT_TRUE(tmp_empty());
    }

    // Without a temporary directory the command fails before it asks a camera.
    void expect_no_temporary_directory(const std::string& payload) {
        ::setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
        auto r = run(payload);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<qelvor_core::error::Error::CommandFailed>());
        EXPECT_EQ(subscribers_test::outcome_text(r),
                  "error: command execution failed: No such file or directory");
        EXPECT_TRUE(t.calls.empty());
        EXPECT_TRUE(backend.requests().empty());
    }

    // The camera URL's user name and password reach neither the reply, nor the upload, nor a
    // log.
    void expect_userinfo_secret() {
        t.openers.push_back(TestSeam::failing(
            "RTSP DESCRIBE failed: Invalid argument: URL must not contain credentials "
            "(rtsp://admin:hunter2@10.1.1.1/live)"));
        subscribers_test::LogCapture logs;
        auto r =
            run("{\"" + uuid_field() + R"(":"s","rtsp_url":"rtsp://admin:hunter2@10.1.1.1/live"})");
        ASSERT_TRUE(r);
        const std::string text = subscribers_test::outcome_text(r);
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_NE(text.find("rtsp://10.1.1.1/live"), std::string::npos);
        ASSERT_EQ(backend.requests().size(), 1u);
        EXPECT_EQ(part_value(backend.requests()[0], "error").find("hunter2"), std::string::npos);
        for (const auto& line : logs.entries())
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }

    test_support::TempDir tmp{"qelvor-command-test"};
    subscribers_test::EnvGuard tmpdir_guard{"TMPDIR"};
    subscribers_test::EnvGuard base_guard{"QELVOR_BACKEND_BASE_URL"};
    subscribers_test::EnvGuard device_guard{"QELVOR_DEVICE_ID"};
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 200}, {"body", "ok"}}}}}};
    TestSeam t;

  private:
    std::string kind_;
    Handler handler_;
};

}  // namespace camera_test
