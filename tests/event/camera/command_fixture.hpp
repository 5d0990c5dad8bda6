#pragma once
// What the camera command tests share: a temporary directory as TMPDIR, the scripted backend as
// the backend base URL, a device id and token, the scripted camera seam, and the parts of the
// multipart uploads the backend recorded.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "event/subscribers/support.hpp"
#include "media.hpp"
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

class CommandFixture : public ::testing::Test {
  protected:
    CommandFixture() {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
        config::set_device_id("dev-1");
        config::set_access_token("tok");
    }
    ~CommandFixture() override {
        config::set_device_id("");
        config::set_access_token("");
    }
    // Nothing is left in the temporary directory.
    bool tmp_empty() const { return std::filesystem::is_empty(tmp.path()); }

    test_support::TempDir tmp{"qelvor-command-test"};
    subscribers_test::EnvGuard tmpdir_guard{"TMPDIR"};
    subscribers_test::EnvGuard base_guard{"QELVOR_BACKEND_BASE_URL"};
    subscribers_test::EnvGuard device_guard{"QELVOR_DEVICE_ID"};
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 200}, {"body", "ok"}}}}}};
    TestSeam t;
};

}  // namespace camera_test
