// Media uploads against the scripted backend: the multipart fields and their order, the bearer
// token, status handling, base URL rules, files checked before sending, redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/publishers/camera/uploader.hpp"
#include "event/subscribers/support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace uploader = event::publishers::camera::uploader;
using subscribers_test::EnvGuard;
using Json = nlohmann::json;
using test_support::run;
using test_support::sha256_hex;

// "name" or "name=value" for text parts, "name<filename|content type|sha256>" for files.
std::vector<std::string> parts_of(const Json& request) {
    std::vector<std::string> out;
    for (const auto& p : request.at("parts")) {
        std::string s = p.at("name").get<std::string>();
        if (p.at("filename").is_null()) {
            EXPECT_TRUE(p.at("content_type").is_null()) << s;
            s += "=" + p.at("value").get<std::string>();
        } else {
            s += "<" + p.at("filename").get<std::string>() + "|" +
                 p.at("content_type").get<std::string>() + "|" +
                 p.at("sha256").get<std::string>().substr(0, 12) + ">";
        }
        out.push_back(s);
    }
    return out;
}

class UploaderTest : public ::testing::Test {
  protected:
    UploaderTest() {
        ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
        config::set_access_token("tok-1");
        std::ofstream(dir / "u1.jpg", std::ios::binary) << jpg;
        std::ofstream(dir / "u1.depth.png", std::ios::binary) << png;
    }
    ~UploaderTest() override { config::set_access_token(""); }

    std::string short_sha(const std::string& data) { return sha256_hex(data).substr(0, 12); }

    EnvGuard base_guard{"QELVOR_BACKEND_BASE_URL"};
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 200}, {"body", "ok"}}}}}};
    test_support::TempDir dir;
    const std::string jpg = std::string("\xFF\xD8 jpeg bytes \xFF\xD9", 16);
    const std::string png = "\x89PNG depth";
};

TEST_F(UploaderTest, SnapshotFieldsInOrder) {
    auto r = run(uploader::upload_snapshot(dir / "u1.jpg", dir / "u1.depth.png", "u1", "dev-7",
                                           "completed", "", "cam-3"));
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(*r, 200);
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("method"), "POST");
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/camera/snapshot");
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok-1");
    const std::vector<std::string> expected = {
        "snapshot_uuid=u1",
        "device_id=dev-7",
        "status=completed",
        "error=",
        "camera_uuid=cam-3",
        "file<u1.jpg|image/jpeg|" + short_sha(jpg) + ">",
        "depth_file<u1.depth.png|image/png|" + short_sha(png) + ">",
    };
    EXPECT_EQ(parts_of(reqs[0]), expected);
}

TEST_F(UploaderTest, StatusOnlyAndRecordingForms) {
    config::set_access_token("tok-2");  // read anew for each request
    auto a = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u2", "dev", "failed",
                                           std::nullopt, std::nullopt));
    ASSERT_TRUE(a) << a.error().alternate();
    auto b = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u3", "", "failed",
                                           "rtsp_url required for rtsp camera", std::nullopt));
    ASSERT_TRUE(b) << b.error().alternate();
    std::ofstream(dir / "r1.mp4", std::ios::binary) << "mp4";
    std::ofstream(dir / "r1.tar", std::ios::binary) << "tar";
    auto c = run(uploader::upload_recording(dir / "r1.mp4", dir / "r1.tar", "r1", "dev",
                                            "completed", std::nullopt, "cam", 600));
    ASSERT_TRUE(c) << c.error().alternate();
    auto d = run(uploader::upload_recording(std::nullopt, std::nullopt, "r2", "dev", "failed",
                                            "boom", std::nullopt, std::nullopt));
    ASSERT_TRUE(d) << d.error().alternate();

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok-2");
    EXPECT_EQ(parts_of(reqs[0]),
              (std::vector<std::string>{"snapshot_uuid=u2", "device_id=dev", "status=failed"}));
    EXPECT_EQ(parts_of(reqs[1]),
              (std::vector<std::string>{"snapshot_uuid=u3", "device_id=", "status=failed",
                                        "error=rtsp_url required for rtsp camera"}));
    EXPECT_EQ(reqs[2].at("path"), "/fleet-devices/event/camera/recording");
    EXPECT_EQ(parts_of(reqs[2]),
              (std::vector<std::string>{
                  "recording_uuid=r1", "device_id=dev", "status=completed", "camera_uuid=cam",
                  "file<r1.mp4|video/mp4|" + short_sha("mp4") + ">",
                  "depth_file<r1.tar|application/x-tar|" + short_sha("tar") + ">",
                  "duration_seconds=600"}));
    EXPECT_EQ(parts_of(reqs[3]), (std::vector<std::string>{"recording_uuid=r2", "device_id=dev",
                                                           "status=failed", "error=boom"}));
}

TEST_F(UploaderTest, AnswerStatuses) {
    struct Case {
        bool recording;
        Json answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, {{"status", 201}}, "201"},
        {false, {{"status", 204}}, "204"},
        {false, {{"status", 400}, {"body", "bad"}}, "snapshot upload failed (400): bad"},
        {false, {{"status", 500}, {"body", "oops"}}, "snapshot upload failed (500): oops"},
        {true,
         {{"status", 503}, {"body", "partial body"}, {"truncate", 3}},
         "recording upload failed (503): "},
        // A body the backend sends without end: a success that reads none of it, an error
        // text cut to its first 4 KiB.
        {false,
         {{"status", 200}, {"body", std::string(8 << 20, 'x')}, {"stall_after", 6 << 20}},
         "200"},
        {true,
         {{"status", 500}, {"body", std::string(8 << 20, 'y')}, {"stall_after", 6 << 20}},
         "recording upload failed (500): " + std::string(4096, 'y')},
        // A redirect is followed; the final status counts.
        {false,
         {{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:{port}/moved"}}}},
         "snapshot upload failed (404): gone"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump().substr(0, 200));
        const std::string route = c.recording ? "POST /fleet-devices/event/camera/recording"
                                              : "POST /fleet-devices/event/camera/snapshot";
        backend.set_script(
            {{"routes",
              {{route, c.answer}, {"POST /moved", {{"status", 404}, {"body", "gone"}}}}}});
        auto r = c.recording
                     ? run(uploader::upload_recording(std::nullopt, std::nullopt, "r", "d",
                                                      "failed", "e", std::nullopt, std::nullopt))
                     : run(uploader::upload_snapshot(dir / "u1.jpg", std::nullopt, "u", "d",
                                                     "completed", std::nullopt, std::nullopt));
        EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.expected);
    }
    // The endless bodies end their uploads long before the 120 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Only http and https, also where a redirect points.
TEST_F(UploaderTest, OtherSchemesRefused) {
    for (const char* location :
         {"file:///etc/passwd", "ftp://127.0.0.1:{port}/x", "gopher://127.0.0.1:{port}/x"}) {
        SCOPED_TRACE(location);
        backend.set_script({{"default", {{"status", 302}, {"headers", {{"Location", location}}}}}});
        auto r = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u", "d", "failed",
                                               std::nullopt, std::nullopt));
        ASSERT_FALSE(r);
    }
    ::setenv("QELVOR_BACKEND_BASE_URL", "file:///tmp", 1);
    auto r = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u", "d", "failed",
                                           std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("scheme"), std::string::npos) << r.error().display();
}

TEST_F(UploaderTest, BaseUrl) {
    ::setenv("QELVOR_BACKEND_BASE_URL", (backend.base_url() + "//").c_str(), 1);
    EXPECT_EQ(uploader::backend_base_url(), backend.base_url());
    auto r = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u", "d", "failed",
                                           std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().alternate();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].at("target"), "/fleet-devices/event/camera/snapshot");

    // Set but empty: the URL is the path alone, and the client refuses it.
    ::setenv("QELVOR_BACKEND_BASE_URL", "", 1);
    EXPECT_EQ(uploader::backend_base_url(), "");
    auto e = run(uploader::upload_snapshot(std::nullopt, std::nullopt, "u", "d", "failed",
                                           std::nullopt, std::nullopt));
    EXPECT_FALSE(e);

    ::unsetenv("QELVOR_BACKEND_BASE_URL");
    EXPECT_EQ(uploader::backend_base_url(), config::DEFAULT_BACKEND_BASE_URL);
    EXPECT_EQ(config::DEFAULT_BACKEND_BASE_URL.size(), 28u);
    ::setenv("QELVOR_BACKEND_BASE_URL", "http://\xff\xfe/", 1);
    EXPECT_EQ(uploader::backend_base_url(), config::DEFAULT_BACKEND_BASE_URL);
    EXPECT_EQ(backend.requests().size(), 1u);
}

// A file that cannot be read fails the upload before anything is sent; a file name that is
// not UTF-8 goes out as "capture".
TEST_F(UploaderTest, FilesCheckedFirst) {
    auto missing = run(uploader::upload_snapshot(dir / "nope.jpg", std::nullopt, "u", "d",
                                                 "completed", std::nullopt, std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("No such file or directory"), std::string::npos);
    auto depth = run(uploader::upload_snapshot(dir / "u1.jpg", dir.path(), "u", "d", "completed",
                                               std::nullopt, std::nullopt));
    EXPECT_FALSE(depth);
    EXPECT_TRUE(backend.requests().empty());

    const auto odd = dir / "snap\xff.jpg";
    std::ofstream(odd, std::ios::binary) << jpg;
    auto r = run(uploader::upload_snapshot(odd, std::nullopt, "u", "d", "completed", std::nullopt,
                                           std::nullopt));
    ASSERT_TRUE(r) << r.error().alternate();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(parts_of(backend.requests()[0]).back(),
              "file<capture|image/jpeg|" + short_sha(jpg) + ">");

    auto bad_type = run(uploader::build_file_part(dir / "u1.jpg", "not a type"));
    EXPECT_FALSE(bad_type);
}

}  // namespace
