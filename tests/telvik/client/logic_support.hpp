#pragma once
// Recorded RTSP responses and captured log lines for the session-logic tests.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "platform/log.hpp"
#include "rtsp/inputs.hpp"
#include "rtsp/parse.hpp"
#include "support/log_capture.hpp"
#include "telvik/rtsp/fixture_support.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik_test {

struct ParsedResponse {
    telvik::rtsp::msg::Response head;
    platform::Bytes body;
};

// The first message of `wire`, which must be a response.
inline ParsedResponse parse_response(const std::string& wire) {
    telvik::rtsp::parse::Parser p(telvik::rtsp::parse::kDefaultMaxMessageSize);
    telvik::rtsp::inputs::Contiguous in(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    auto r = p.feed(in);
    if (!r)
        throw std::runtime_error("fixture does not parse");
    auto* resp = std::get_if<telvik::rtsp::msg::Response>(&r->head);
    if (!resp)
        throw std::runtime_error("fixture is not a response");
    return {*resp, platform::Bytes::copy_from(r->body)};
}

// Collects every log line, down to trace, while alive.
struct LogCapture : test_support::LogCapture {
    LogCapture() : test_support::LogCapture("trace") {}
};

}  // namespace telvik_test
