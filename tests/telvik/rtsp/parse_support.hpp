#pragma once
// Drives the RTSP reader the way its owner does: keeps the unconsumed bytes, appends each
// arriving chunk and feeds until the reader needs more.
#include <random>
#include <string>
#include <vector>

#include "fixture_support.hpp"
#include "rtsp/parse.hpp"

namespace telvik_test {

using telvik::rtsp::parse::Parser;

inline std::string message_text(const telvik::rtsp::parse::Message& m) {
    namespace msg = telvik::rtsp::msg;
    auto body = platform::Bytes::copy_from(m.body);
    std::optional<msg::OwnedMessage> owned;
    if (const auto* r = std::get_if<msg::Request>(&m.head))
        owned = msg::OwnedMessage::request(*r, body);
    else if (const auto* s = std::get_if<msg::Response>(&m.head))
        owned = msg::OwnedMessage::response(*s, body);
    else
        owned = msg::OwnedMessage::data(std::get<telvik::rtsp::parse::DataHead>(m.head).channel_id,
                                        body);
    // The debug form cuts long bodies; compare the whole body too.
    return fmt::format("{:?}", *owned) + "|" +
           std::string(reinterpret_cast<const char*>(m.body.data()), m.body.size());
}

struct FeedOutcome {
    std::vector<std::string> messages;     // debug forms
    std::vector<std::uint64_t> positions;  // stream_pos before the completing call
    std::string error;                     // display of the Invalid, empty when none
    std::size_t left = 0;                  // unconsumed bytes at the end
    std::uint64_t stream_pos = 0;
    std::size_t calls = 0;
};

template <typename Chunks>
FeedOutcome feed_chunks(const std::string& data, const Chunks& sizes,
                        std::uint64_t max = telvik::rtsp::parse::kDefaultMaxMessageSize) {
    Parser p(max);
    FeedOutcome out;
    std::vector<std::uint8_t> buf;
    std::size_t at = 0, head = 0;
    auto step = [&](std::size_t n) -> bool {
        buf.insert(buf.end(), data.begin() + at, data.begin() + at + n);
        at += n;
        for (;;) {
            telvik::rtsp::inputs::Contiguous in(std::span<const std::uint8_t>(buf).subspan(head));
            const auto before = p.stream_pos();
            auto r = p.feed(in);
            ++out.calls;
            head += in.consumed();
            if (r) {
                out.messages.push_back(message_text(*r));
                out.positions.push_back(before);
                continue;
            }
            if (auto* inv = std::get_if<telvik::rtsp::parse::Invalid>(&r.error())) {
                out.error = fmt::format("{}", *inv);
                return false;
            }
            break;
        }
        // Compact once the consumed prefix dominates, so the owner stays linear.
        if (head > 4096 && head * 2 > buf.size()) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        return true;
    };
    for (std::size_t n : sizes) {
        if (at >= data.size())
            break;
        n = std::min(n, data.size() - at);
        if (!step(n))
            break;
    }
    if (at < data.size() && out.error.empty())
        step(data.size() - at);
    out.left = buf.size() - head;
    out.stream_pos = p.stream_pos();
    return out;
}

inline FeedOutcome feed_whole(const std::string& data) {
    return feed_chunks(data, std::vector<std::size_t>{data.size()});
}

inline FeedOutcome feed_bytewise(const std::string& data,
                                 std::uint64_t max = telvik::rtsp::parse::kDefaultMaxMessageSize) {
    return feed_chunks(data, std::vector<std::size_t>(data.size(), 1), max);
}

inline FeedOutcome feed_split(const std::string& data, std::size_t at) {
    return feed_chunks(data, std::vector<std::size_t>{at, data.size() - at});
}

inline std::vector<std::size_t> random_chunks(std::size_t total, std::uint32_t seed,
                                              std::size_t max_chunk) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> d(1, max_chunk);
    std::vector<std::size_t> v;
    for (std::size_t sum = 0; sum < total;) {
        v.push_back(d(rng));
        sum += v.back();
    }
    return v;
}

}  // namespace telvik_test
