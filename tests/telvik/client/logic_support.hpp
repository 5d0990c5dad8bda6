#pragma once
// Recorded RTSP responses and captured log lines for the session-logic tests.
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "platform/log.hpp"
#include "rtsp/inputs.hpp"
#include "rtsp/parse.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik_test {

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QELVOR_FIXTURES_DIR) + "/rtsp/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

// Collects log lines while alive.
class LogCapture {
  public:
    LogCapture() {
        lines().clear();
        platform::log::init("trace", "never");
        platform::log::set_sink(&sink);
    }
    ~LogCapture() {
        platform::log::set_sink(nullptr);
        platform::log::init("info", "never");
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& l : all())
            n += l.find(needle) != std::string::npos;
        return n;
    }

  private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void sink(std::string_view line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }
};

}  // namespace telvik_test
