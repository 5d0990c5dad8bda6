// Fuzz target for the payload masker: the input is a selector byte naming the command's action
// and a payload text; a camera password is planted into the text at a place and in a form
// drawn from the text (a "password" member, URL userinfo, a credential pair, container env
// entries), and no run of four of its bytes may survive in the "Received on" line, nor in the
// error text of the action's payload reader, nor in the error texts of a failed capture
// (a library quoting the rtsp_url the reader accepted) once the command's secrets are scrubbed;
// the same for a password planted in rtsp_url in each shape an operator may give it.
// payload_mask_fuzz_check names the first property that does not hold (empty when all do). Built
// with libFuzzer by `scripts/fuzz payload_mask` (which defines TELVIK_LIBFUZZER; a broken property
// aborts there); the unit suite replays payload_mask_corpus/ (the payload table of
// payload_mask_cases.hpp) and a fixed-seed mutation stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/payload_mask.hpp"
#include "core/models/camera.hpp"
#include "core/models/docker.hpp"
#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "platform/text/utf8.hpp"

namespace payload_mask_fuzz {

namespace {

constexpr std::string_view kActions[] = {"camera_snapshot", "camera_recording", "camera_discover",
                                         "container_run", "system_status"};
constexpr std::string_view kPassword = "Vk3Tz8Rq";

// The forms a password is secret in wherever they stand.
std::string planted(std::size_t form) {
    const std::string pw(kPassword);
    switch (form % 6) {
        case 0:
            return R"("password":")" + pw + '"';
        case 1:
            return "rtsp://admin:" + pw + "@127.0.0.1:8554/cam";
        case 2:
            return "http://ad#m/n?:" + pw + "@127.0.0.1/x";
        case 3:
            return R"("credentials":[["admin",")" + pw + R"("]])";
        case 4:
            return R"("env":["DB_PASSWORD=)" + pw + R"("])";
        default:
            return R"("env":[{"name":"DB_PASSWORD","value":")" + pw + R"("}])";
    }
}

bool shows_password(std::string_view text) {
    for (std::size_t i = 0; i + 4 <= kPassword.size(); ++i) {
        if (text.find(kPassword.substr(i, 4)) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string reader_error(std::string_view action, std::string_view text) {
    namespace camera = qelvor_core::models::camera;
    const auto error_of = [](const auto& read) {
        return read ? std::string() : read.error().display();
    };
    if (action == "camera_snapshot")
        return error_of(camera::read_snapshot_payload(text));
    if (action == "camera_recording")
        return error_of(camera::read_recording_payload(text));
    if (action == "camera_discover")
        return error_of(camera::read_discover_payload(text));
    if (action == "container_run")
        return error_of(qelvor_core::models::docker::read_docker_payload(text));
    return {};
}

// The shapes an operator may give a camera URL with its password: with or without scheme,
// "//" or both, or in the query.
std::string url_shape(std::size_t form) {
    constexpr std::string_view kShapes[] = {
        "cam:",   "rtsp:cam:", "rtsp:/cam:",           "http:cam:",
        "admin:", "rtsp://a:", "rtsp://h/c?password=", "rtsp://h/c?x=1&PwD="};
    return std::string(kShapes[form % std::size(kShapes)]);
}

// What follows the password: the end of its userinfo or parameter, then the fuzzer's text.
std::string tail_of(std::string_view shape, std::string_view text) {
    const std::string rest(text.substr(0, std::min<std::size_t>(text.size(), 64)));
    if (!shape.ends_with("="))
        return "@" + rest;
    return (!rest.empty() && (rest[0] & 1) != 0 ? "&" : "#") + rest;
}

// A payload the capture reader accepts, with its rtsp_url quoted as a library's error may quote
// it (verbatim, and in a JSON text), scrubbed of the secrets the command registers.
std::string failed_capture_texts(std::string_view action, const std::string& payload) {
    namespace camera = qelvor_core::models::camera;
    std::optional<std::string> url;
    if (action == "camera_snapshot") {
        if (auto read = camera::read_snapshot_payload(payload))
            url = read->rtsp_url;
    } else if (auto read = camera::read_recording_payload(payload)) {
        url = read->rtsp_url;
    }
    if (!url)
        return {};
    const platform::log::SecretScope secrets(qelvor_client::payload_secrets(payload, action));
    std::string quoted;
    platform::json::write_string(quoted, "Bad URL " + *url + ": only scheme rtsp is supported");
    return platform::log::scrub("RTSP DESCRIBE failed: Invalid argument: Bad URL " + *url) + "\n" +
           platform::log::scrub(quoted);
}

}  // namespace

std::string payload_mask_fuzz_check(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return {};
    const std::string_view action = kActions[data[0] % std::size(kActions)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // FNV-1a of the text draws the form and the place.
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    const std::size_t at = static_cast<std::size_t>(h % (text.size() + 1));
    std::string payload(text.substr(0, at));
    payload += planted(static_cast<std::size_t>(h >> 32));
    payload += text.substr(at);
    payload = platform::text::from_utf8_lossy(payload);

    const std::string line = platform::log::clip(qelvor_client::masked_payload(payload, action));
    if (shows_password(line))
        return "planted password in the log line";
    if (shows_password(reader_error(action, payload)))
        return "planted password in the reader's error";
    if (action == "camera_snapshot" || action == "camera_recording") {
        if (shows_password(failed_capture_texts(action, payload)))
            return "planted password in a failed capture's error";
        const std::string shape = url_shape(static_cast<std::size_t>(h >> 40));
        const std::string planted_url = shape + std::string(kPassword) + tail_of(shape, text);
        std::string member;
        platform::json::write_string(member, platform::text::from_utf8_lossy(planted_url));
        const std::string uuid = action == "camera_snapshot" ? "snapshot_uuid" : "recording_uuid";
        const std::string record = R"({")" + uuid + R"(":"s1","rtsp_url":)" + member + "}";
        if (shows_password(failed_capture_texts(action, record)))
            return "planted password in rtsp_url in a failed capture's error";
    }
    return {};
}

}  // namespace payload_mask_fuzz

#ifdef TELVIK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!payload_mask_fuzz::payload_mask_fuzz_check(data, size).empty())
        std::abort();
    return 0;
}
#endif
