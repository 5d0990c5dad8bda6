#include <gtest/gtest.h>

#include "platform/json/write.hpp"

#include "core/models/camera.hpp"

namespace {

using namespace qelvor_core::models::camera;

TEST(CameraWriters, DiscoveredCamera) {
    DiscoveredCamera bare;
    bare.ip = "10.0.0.7";
    bare.discovery_method = "scan";
    EXPECT_EQ(platform::json::dump(to_value(bare)),
              R"({"ip":"10.0.0.7","discovery_method":"scan","open_ports":[]})");

    DiscoveredCamera full{"10.0.0.8",
                          "cam",
                          "Acme",
                          "X1",
                          "1.2",
                          "SN1",
                          "aa:bb",
                          "rtsp://10.0.0.8/s",
                          "http://10.0.0.8/onvif",
                          "rtsp",
                          "wired",
                          "onvif+scan",
                          {554, 80}};
    EXPECT_EQ(
        platform::json::dump(to_value(full)),
        R"({"ip":"10.0.0.8","name":"cam","manufacturer":"Acme","model":"X1","firmware":"1.2",)"
        R"("serial":"SN1","mac":"aa:bb","rtsp_url":"rtsp://10.0.0.8/s","onvif_xaddr":"http://10.0.0.8/onvif",)"
        R"("source_type":"rtsp","connection":"wired","discovery_method":"onvif+scan","open_ports":[554,80]})");

    DiscoveredCamera some = bare;
    some.model = "";
    some.mac = "m";
    EXPECT_EQ(
        platform::json::dump(to_value(some)),
        R"({"ip":"10.0.0.7","model":"","mac":"m","discovery_method":"scan","open_ports":[]})");
}

TEST(CameraWriters, RealsenseCfg) {
    const RealsenseCfg def;
    const std::string text =
        R"({"color_width":1280,"color_height":720,"fps":15,"depth_fps":5,"depth_enabled":true})";
    EXPECT_EQ(to_json(def), text);
    EXPECT_EQ(platform::json::dump(to_value(def)), text);
    const RealsenseCfg other{4294967295u, 0, 30, 6, false};
    EXPECT_EQ(
        to_json(other),
        R"({"color_width":4294967295,"color_height":0,"fps":30,"depth_fps":6,"depth_enabled":false})");
    EXPECT_EQ(platform::json::dump(to_value(other)), to_json(other));
}

}  // namespace
