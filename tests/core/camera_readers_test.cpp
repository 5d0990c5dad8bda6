#include <gtest/gtest.h>

#include "core/models/camera.hpp"

namespace {

using namespace qelvor_core::models::camera;

template <typename T>
std::string error_of(const platform::json::Result<T>& r) {
    return r ? std::string("<read>") : r.error().display();
}

TEST(CameraReaders, SnapshotPayload) {
    auto plain = read_snapshot_payload(R"({"snapshot_uuid": "s1"})");
    ASSERT_TRUE(plain) << plain.error().display();
    CameraSnapshotPayload s1;
    s1.snapshot_uuid = "s1";
    EXPECT_EQ(*plain, s1);
    EXPECT_EQ(plain->source_type, CameraSourceType::Rtsp);

    auto with_id = read_snapshot_payload(R"({"id": {"x": [1, 2]}, "snapshot_uuid": "s1"})");
    ASSERT_TRUE(with_id) << with_id.error().display();
    EXPECT_EQ(*with_id, *plain);

    auto full = read_snapshot_payload(
        R"({"password": "p", "username": "u", "realsense": {"fps": 30}, "serial_number": "SN",
            "rtsp_url": "rtsp://cam/1", "source_type": "realsense", "snapshot_uuid": ""})");
    ASSERT_TRUE(full) << full.error().display();
    CameraSnapshotPayload expected{"",   CameraSourceType::Realsense,          "rtsp://cam/1",
                                   "SN", RealsenseCfg{1280, 720, 30, 5, true}, "u",
                                   "p"};
    EXPECT_EQ(*full, expected);

    auto array = read_snapshot_payload(R"(["s1"])");
    ASSERT_TRUE(array) << array.error().display();
    EXPECT_EQ(*array, *plain);

    auto array_full = read_snapshot_payload(R"(["s2", "rtsp", null, null, [], null, "pw"])");
    ASSERT_TRUE(array_full) << array_full.error().display();
    EXPECT_EQ(*array_full,
              (CameraSnapshotPayload{"s2", CameraSourceType::Rtsp, std::nullopt, std::nullopt,
                                     RealsenseCfg{}, std::nullopt, "pw"}));

    auto nulls = read_snapshot_payload(R"({"snapshot_uuid":"s","rtsp_url":null,"realsense":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->rtsp_url);
    EXPECT_FALSE(nulls->realsense);
}

TEST(CameraReaders, SnapshotPayloadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"rtsp_url": null})", "missing field `snapshot_uuid` at line 1 column 18"},
        {R"({"snapshot_uuid": 5})",
         "invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"({"snapshot_uuid": null})", "invalid type: null, expected a string at line 1 column 22"},
        {R"({"snapshot_uuid": "s", "rtsp_url": null, "rtsp_url": "x"})",
         "duplicate field `rtsp_url` at line 1 column 51"},
        {R"({"snapshot_uuid": "s", "source_type": "RTSP"})",
         "unknown variant `RTSP`, expected `rtsp` or `realsense` at line 1 column 44"},
        {R"({"snapshot_uuid": "s", "source_type": null})", "expected value at line 1 column 39"},
        {R"({"snapshot_uuid": "s", "source_type": {1: null}})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 40"},
        {"[]",
         "invalid length 0, expected struct CameraSnapshotPayload with 7 elements at line 1 "
         "column 2"},
        {R"(["s", "rtsp", null, null, null, null, null, null])",
         "trailing characters at line 1 column 45"},
        {R"("s1")",
         "invalid type: string, expected struct CameraSnapshotPayload at line 1 column 4"},
        {"12",
         "invalid type: integer `12`, expected struct CameraSnapshotPayload at line 1 column 2"},
        {"null", "invalid type: null, expected struct CameraSnapshotPayload at line 1 column 4"},
        {R"({"snapshot_uuid": "s"} x)", "trailing characters at line 1 column 24"},
        {R"({"snapshot_uuid": "s", "realsense": {"fps": null}})",
         "invalid type: null, expected u32 at line 1 column 48"},
        {R"({"snapshot_uuid": "s", "realsense": 1})",
         "invalid type: integer `1`, expected struct RealsenseCfg at line 1 column 37"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_snapshot_payload(c.text)), c.error) << c.text;
}

TEST(CameraReaders, RecordingPayload) {
    auto plain = read_recording_payload(R"({"recording_uuid": "r1"})");
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->recording_uuid, "r1");
    EXPECT_EQ(plain->duration_seconds, 600u);

    struct Ok {
        const char* text;
        std::uint32_t duration;
    };
    for (const Ok c : {Ok{R"({"recording_uuid":"r","duration_seconds":0})", 0},
                       Ok{R"({"recording_uuid":"r","duration_seconds":4294967295})", 4294967295u},
                       Ok{R"(["r", "rtsp", null, null, null, null, null, 30])", 30}}) {
        auto r = read_recording_payload(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(r->duration_seconds, c.duration);
    }

    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"duration_seconds": 5})", "missing field `recording_uuid` at line 1 column 23"},
        {R"({"recording_uuid":"r","duration_seconds":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"recording_uuid":"r","duration_seconds":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
        {R"({"recording_uuid":"r","duration_seconds":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 44"},
        {R"({"recording_uuid":"r","duration_seconds":null})",
         "invalid type: null, expected u32 at line 1 column 45"},
        {"[]",
         "invalid length 0, expected struct CameraRecordingPayload with 8 elements at line 1 "
         "column 2"},
        {"true",
         "invalid type: boolean `true`, expected struct CameraRecordingPayload at line 1 column 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_recording_payload(c.text)), c.error) << c.text;
}

TEST(CameraReaders, DiscoverPayloadAndCred) {
    for (const char* empty : {"{}", "[]", " { \"other\": [1, {}] } "}) {
        auto r = read_discover_payload(empty);
        ASSERT_TRUE(r) << empty << ": " << r.error().display();
        EXPECT_EQ(*r, CameraDiscoverPayload{});
    }
    auto full = read_discover_payload(
        R"({"subnet": "10.0.0.0/24", "timeout_secs": 18446744073709551615, "ports": [554, 0, 65535],
            "credentials": [{"username": "admin"}, ["u", "p"], {"password": "x", "username": "v"}]})");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->subnet, "10.0.0.0/24");
    EXPECT_EQ(full->timeout_secs, 18446744073709551615u);
    EXPECT_EQ(full->ports, (std::vector<std::uint16_t>{554, 0, 65535}));
    EXPECT_EQ(full->credentials, (std::vector<Cred>{{"admin", ""}, {"u", "p"}, {"v", "x"}}));

    auto empty_lists = read_discover_payload(R"({"ports": [], "credentials": [], "subnet": null})");
    ASSERT_TRUE(empty_lists);
    ASSERT_TRUE(empty_lists->ports);
    EXPECT_TRUE(empty_lists->ports->empty());
    ASSERT_TRUE(empty_lists->credentials);
    EXPECT_FALSE(empty_lists->subnet);

    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"ports": [554, 70000]})",
         "invalid value: integer `70000`, expected u16 at line 1 column 21"},
        {R"({"ports": "554"})",
         "invalid type: string \"554\", expected a sequence at line 1 column 15"},
        {R"({"timeout_secs": -5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 19"},
        {R"({"credentials": [{"password": "p"}]})", "missing field `username` at line 1 column 34"},
        {R"({"credentials": [{"username": "u", "password": null}]})",
         "invalid type: null, expected a string at line 1 column 51"},
        {R"({"credentials": [[]]})",
         "invalid length 0, expected struct Cred with 2 elements at line 1 column 19"},
        {R"({"credentials": ["u"]})",
         "invalid type: string, expected struct Cred for field `credentials` at line 1 column 20"},
        {R"([null, null, null, null, null])", "trailing characters at line 1 column 26"},
        {R"("x")",
         "invalid type: string, expected struct CameraDiscoverPayload at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_discover_payload(c.text)), c.error) << c.text;
}

TEST(CameraReaders, RealsenseCfg) {
    struct Ok {
        const char* text;
        RealsenseCfg cfg;
    };
    const Ok oks[] = {
        {"{}", RealsenseCfg{}},
        {"[]", RealsenseCfg{}},
        {R"({"fps": 30})", RealsenseCfg{1280, 720, 30, 5, true}},
        {R"([640, 480, 6, 2, false])", RealsenseCfg{640, 480, 6, 2, false}},
        {R"({"depth_enabled": false, "color_width": 0})", RealsenseCfg{0, 720, 15, 5, false}},
    };
    for (const auto& c : oks) {
        auto r = read_realsense_cfg(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().display();
        EXPECT_EQ(*r, c.cfg) << c.text;
        // Written and read back unchanged.
        auto back = read_realsense_cfg(platform::Bytes::copy_from(to_json(*r)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *r);
    }
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"fps": null})", "invalid type: null, expected u32 at line 1 column 12"},
        {R"({"depth_enabled": null})",
         "invalid type: null, expected a boolean at line 1 column 22"},
        {R"({"depth_enabled": 1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {R"({"fps": 1, "fps": 2})", "duplicate field `fps` at line 1 column 16"},
        {"[1, 2, 3, 4, true, 6]", "trailing characters at line 1 column 20"},
        {"null", "invalid type: null, expected struct RealsenseCfg at line 1 column 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_realsense_cfg(c.text)), c.error) << c.text;
}

TEST(CameraReaders, SourceTypeForms) {
    struct Case {
        const char* text;
        std::optional<CameraSourceType> type;  // none: rejected
    };
    const Case cases[] = {
        {R"({"snapshot_uuid":"s","source_type":"rtsp"})", CameraSourceType::Rtsp},
        {R"({"snapshot_uuid":"s","source_type":"realsense"})", CameraSourceType::Realsense},
        {R"({"snapshot_uuid":"s","source_type":{"realsense":null}})", CameraSourceType::Realsense},
        {R"({"snapshot_uuid":"s","source_type":"RTSP"})", std::nullopt},
        {R"({"snapshot_uuid":"s","source_type":""})", std::nullopt},
        {R"({"snapshot_uuid":"s","source_type":1})", std::nullopt},
        {R"({"snapshot_uuid":"s","source_type":{"rtsp":1}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_snapshot_payload(c.text);
        ASSERT_EQ(r.has_value(), c.type.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(r->source_type, *c.type) << c.text;
        }
    }
}

}  // namespace
