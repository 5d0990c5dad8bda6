#include <gtest/gtest.h>

#include "core/models/enroll.hpp"

namespace {

using namespace qelvor_core::models::enroll;

EnrollResponse base() {
    EnrollResponse e;
    e.access_token = "tok";
    e.expires_in = 3600;
    e.device_id = "dev-1";
    e.broker_host = "broker.local";
    e.broker_port = 8883;
    return e;
}

TEST(EnrollResponse, Reads) {
    EnrollResponse full = base();
    full.broker_tls = true;
    full.heartbeat_interval_secs = 0;
    full.telemetry_interval_secs = 30;
    full.docker_registry = EnrollRegistry{"registry.local:5000", "bob", std::nullopt};
    EnrollResponse registry_only_url = base();
    registry_only_url.docker_registry = EnrollRegistry{"r", std::nullopt, std::nullopt};

    struct Case {
        const char* text;
        EnrollResponse response;
    };
    const Case cases[] = {
        {R"({"access_token": "tok", "expires_in": 3600, "device_id": "dev-1",
             "broker_host": "broker.local", "broker_port": 8883})",
         base()},
        {R"({"broker_port": 8883, "broker_host": "broker.local", "device_id": "dev-1",
             "expires_in": 3600, "access_token": "tok", "heartbeat_interval_secs": null,
             "telemetry_interval_secs": null, "docker_registry": null, "extra": {"x": [1]}})",
         base()},
        {R"(["tok", 3600, "dev-1", "broker.local", 8883])", base()},
        {R"({"access_token": "tok", "expires_in": 3600, "device_id": "dev-1",
             "broker_host": "broker.local", "broker_port": 8883, "broker_tls": true,
             "heartbeat_interval_secs": 0, "telemetry_interval_secs": 30,
             "docker_registry": {"url": "registry.local:5000", "username": "bob", "password": null}})",
         full},
        {R"(["tok", 3600, "dev-1", "broker.local", 8883, true, 0, 30, ["registry.local:5000", "bob"]])",
         full},
        {R"(["tok", 3600, "dev-1", "broker.local", 8883, false, null, null, {"url": "r"}])",
         registry_only_url},
    };
    for (const auto& c : cases) {
        auto r = read_enroll_response(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.response) << c.text;
    }
    auto from_bytes = read_enroll_response(platform::Bytes::copy_from(
        R"({"access_token":"tok","expires_in":3600,"device_id":"dev-1","broker_host":"broker.local","broker_port":8883})"));
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, base());
}

TEST(EnrollResponse, Rejects) {
    constexpr const char* head =
        R"({"access_token":"t","expires_in":1,"device_id":"d","broker_host":"h",)";
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"access_token":"t","expires_in":1,"broker_host":"h","broker_port":1})",
         "missing field `device_id` at line 1 column 69"},
        {R"({})", "missing field `access_token` at line 1 column 2"},
        {std::string(head) + R"("broker_port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 88"},
        {R"({"access_token":"t","expires_in":3600.5})",
         "invalid type: floating point `3600.5`, expected u64 at line 1 column 39"},
        {R"({"access_token":"t","expires_in":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"access_token":"t","expires_in":"3600"})",
         "invalid type: string \"3600\", expected u64 at line 1 column 39"},
        {std::string(head) + R"("broker_port":1,"broker_tls":null})",
         "invalid type: null, expected a boolean at line 1 column 102"},
        {std::string(head) + R"("broker_port":1,"docker_registry":{"username":"u"}})",
         "missing field `url` at line 1 column 119"},
        {std::string(head) + R"("broker_port":1,"docker_registry":"r"})",
         "invalid type: string \"r\", expected struct EnrollRegistry at line 1 column 106"},
        {std::string(head) + R"("broker_port":1,"device_id":"x"})",
         "duplicate field `device_id` at line 1 column 96"},
        {R"(["t", 1, "d", "h"])",
         "invalid length 4, expected struct EnrollResponse with 9 elements at line 1 column 18"},
        {R"(["t", 1, "d", "h", 1, false, null, null, null, null])",
         "trailing characters at line 1 column 48"},
        {R"(["t", 1, "d", "h", 1, false, null, null, []])",
         "invalid length 0, expected struct EnrollRegistry with 3 elements at line 1 column 43"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("tok")", "invalid type: string, expected struct EnrollResponse at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = read_enroll_response(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

}  // namespace
