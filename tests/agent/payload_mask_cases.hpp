#pragma once
// Command payloads carrying a planted camera password, in every shape a payload can take: the
// unit suite checks each against the log line, the status and the reply, and the fuzz target's
// seed corpus (payload_mask_corpus/) is this table and value_cases().
#include <string>
#include <vector>

namespace payload_mask_cases {

struct Case {
    std::string action;
    std::string payload;
    std::string password;  // what no log line, status or reply may show
};

// The actions of the fuzz target's selector byte.
inline const std::vector<std::string>& actions() {
    static const std::vector<std::string> names = {
        "camera_snapshot", "camera_recording", "camera_discover", "container_run", "system_status"};
    return names;
}

inline const std::vector<Case>& cases() {
    static const std::vector<Case> table = [] {
        const std::string pw = "Pw7xQz9k";
        const std::string snap = "camera_snapshot";
        const std::string rec = "camera_recording";
        const std::string disc = "camera_discover";
        const std::string run = "container_run";
        std::vector<Case> t = {
            // The array form: positions are the fields in declaration order.
            {snap, R"(["m1","rtsp","rtsp://127.0.0.1:8554/cam",null,null,"cam",")" + pw + R"("])",
             pw},
            {rec, R"(["r1","rtsp","rtsp://127.0.0.1:8554/cam",null,null,"cam",")" + pw + R"(",5])",
             pw},
            {snap, R"(["m1","rtsp",null,null,null,"cam",7770121])", "7770121"},
            {snap, R"(["m1","rtsp",null,null,null,"cam",")" + pw + R"(","extra"])", pw},
            {snap, R"(["m1","rtsp://admin:)" + pw + R"(@127.0.0.1/cam"])", pw},
            {disc, R"({"credentials":[["admin",")" + pw + R"("]]})", pw},
            {disc, R"([null,null,null,[["admin",")" + pw + R"("]]])", pw},
            {disc, R"({"credentials":[["admin",7770121]]})", "7770121"},
            {disc, R"({"credentials":["admin:)" + pw + R"("]})", pw},
            {disc, R"({"credentials":[{"username":"admin","password":")" + pw + R"("}]})", pw},
            // Reader errors that quoted the value.
            {snap, R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://127.0.0.1/cam","password":7770121})",
             "7770121"},
            {rec, R"({"recording_uuid":"r1","password":true,"username":")" + pw + R"("})", "true"},
            {snap, R"("{\"snapshot_uuid\":\"s1\",\"password\":\")" + pw + R"(\"}")", pw},
            {snap, R"("[\"m1\",\"rtsp\",null,null,null,\"cam\",\")" + pw + R"(\"]")", pw},
            {run, R"({"image":"db","env":"DB_PASSWORD=)" + pw + R"("})", pw},
            {run, R"({"image":"db","env":["A=1",7770121]})", "7770121"},
            // Text that does not parse.
            {snap, R"({"snapshot_uuid":"s1","serial_number":"5" pole","password":")" + pw + R"("})",
             pw},
            {snap, R"({'snapshot_uuid':'s1','password':')" + pw + R"('})", pw},
            {snap, "a=1&snapshot_uuid=s1&password=" + pw, pw},
            {snap, "snapshot_uuid: s1\npassword: " + pw + "\n", pw},
            {snap, R"({"snapshot_uuid":"s1","password" ")" + pw + R"("})", pw},
            {snap, R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://admin:)" + pw, pw},
            {run, R"({"image":"db","env":["DB_PASSWORD=)" + pw + R"("])", pw},
            {snap, R"({"id":"x\",\"password\":\")" + pw + R"(","snapshot_uuid":"s1"} x)", pw},
            {snap, R"({"password":"id":")" + pw + R"("})", pw},
            {snap, R"({"id":")" + pw + R"(\"})", pw},
            // Container env entries that are objects.
            {run, R"({"image":"db","env":[{"name":"DB_PASSWORD","value":")" + pw + R"("}]})", pw},
            // URL userinfo, whatever the user name and password hold.
            {snap,
             R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://ad#min:)" + pw + R"(@127.0.0.1/cam"})",
             pw},
            {snap,
             R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://ad/min:)" + pw + R"(@127.0.0.1/cam"})",
             pw},
            {snap,
             R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://ad?min:)" + pw + R"(@127.0.0.1/cam"})",
             pw},
            {snap, R"({"snapshot_uuid":"s1","note":"http://ad#min:)" + pw + R"(@127.0.0.1/cam"})",
             pw},
            {snap, R"({"snapshot_uuid":"s1","note":"see rtsp://admin:Pw7 xQz9k@127.0.0.1/cam"})",
             "Pw7 xQz9k"},
            {snap, R"({"snapshot_uuid":"s1","rtsp://admin:)" + pw + R"(@127.0.0.1/cam":1})", pw},
            // What held already.
            {snap,
             R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://127.0.0.1/cam","password":")" + pw +
                 R"("})",
             pw},
            {snap, R"({"snapshot_uuid":"s1","rtsp_url":"rtsp://admin:p#w/?@%x@127.0.0.1/cam"})",
             "p#w/?@%x"},
            {snap, R"({"snapshot_uuid":"s1","password":")" + pw + R"("} trailing)", pw},
            {snap, R"({"snapshot_uuid":"s1","\u0070assword":")" + pw + R"("})", pw},
            {snap, R"({"snapshot_uuid":"s1","password":"Pw7x\"Qz9k"})", R"(Pw7x\"Qz9k)"},
            {snap, R"({"snapshot_uuid":"s1","a":{"b":[{"password":")" + pw + R"("}]}})", pw},
            {rec,
             R"({"recording_uuid":"r1","duration_seconds":"rtsp://admin:)" + pw +
                 R"(@127.0.0.1/cam"})",
             pw},
            {run, R"({"image":"db","env":["DB_PASSWORD=)" + pw + R"(","MODE=x"]})", pw},
        };
        // Large and deep payloads.
        t.push_back({snap,
                     R"({"snapshot_uuid":"s1","note":")" + std::string(1 << 20, 'n') +
                         R"(","password":")" + pw + R"("})",
                     pw});
        t.push_back(
            {snap,
             std::string(600, '[') + R"({"password":")" + pw + R"("})" + std::string(600, ']'),
             pw});
        return t;
    }();
    return table;
}

// Capture commands whose secret a library or the reader may quote where it does not stand as
// a field: an RTSP URL that telvik refuses or cannot reach (127.0.0.1:9 refuses), a string that
// holds JSON in a field that is not secret, credentials in the query. The unit suite runs each
// through the real command handlers and checks every log line, both statuses, the reply and the
// upload.
inline const std::vector<Case>& value_cases() {
    static const std::vector<Case> table = [] {
        const std::string pw = "Pw7xQz9k";
        const std::string snap = "camera_snapshot";
        const std::string rec = "camera_recording";
        const auto url = [&](const std::string& action, const std::string& rtsp_url) {
            const std::string uuid = action == snap ? "snapshot_uuid" : "recording_uuid";
            return Case{action, R"({")" + uuid + R"(":"v1","rtsp_url":")" + rtsp_url + R"("})", pw};
        };
        const std::string json_pw = R"({\"password\":\")" + pw + R"(\"})";
        return std::vector<Case>{
            url(snap, "cam:" + pw + "@127.0.0.1:9/cam"),
            url(snap, "rtsp:cam:" + pw + "@127.0.0.1:9/cam"),
            url(snap, "rtsp:/cam:" + pw + "@127.0.0.1:9/cam"),
            url(snap, "http:cam:" + pw + "@127.0.0.1:9/cam"),
            url(snap, "admin:" + pw + "@127.0.0.1:9"),
            url(rec, "cam:" + pw + "@127.0.0.1:9/cam?next=rtsp://x"),
            url(snap, "rtsp://127.0.0.1:9/cam?password=" + pw),
            url(rec, "rtsp://127.0.0.1:9/cam?user=a&PWD=" + pw + "&x=1"),
            url(snap, "rtsp://admin:" + pw + "@127.0.0.1:9/cam"),
            url(snap, "rtsp://adm%69n:" + pw + "%40x@127.0.0.1:9/cam"),
            {snap, R"({"snapshot_uuid":"v1","realsense":")" + json_pw + R"("})", pw},
            {snap, R"({"snapshot_uuid":"v1","source_type":")" + json_pw + R"("})", pw},
            {snap, R"({"snapshot_uuid":"v1","source_type":" \f)" + json_pw + R"("})", pw},
            {rec, R"({"recording_uuid":"v1","duration_seconds":")" + json_pw + R"("})", pw},
            {rec, R"({"recording_uuid":"v1","duration_seconds":"[\")" + pw + R"(\"]"})", pw},
        };
    }();
    return table;
}

}  // namespace payload_mask_cases
