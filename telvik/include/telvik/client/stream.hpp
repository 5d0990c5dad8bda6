#pragma once
// One stream of a presentation: what its media description said, its depacketizer (or why
// there is none) and its transport state.
#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "telvik/client/rtp_recv.hpp"
#include "telvik/client/timeline.hpp"
#include "telvik/codec.hpp"
#include "telvik/context.hpp"

namespace telvik::transport {
struct UdpPair;
}

namespace telvik::client {

// Not set up.
struct StreamStateUninit {};

// Set up, not yet playing: what SETUP (and then the PLAY response's RTP-Info) announced.
struct StreamStateInit {
    std::optional<std::uint32_t> ssrc;
    std::optional<std::uint16_t> initial_seq;
    std::optional<std::uint32_t> initial_rtptime;
    error::StreamContext ctx;
    std::shared_ptr<transport::UdpPair> udp_sockets;  // UDP streams only
};

struct StreamStatePlaying {
    timeline::Timeline timeline;
    rtp::InorderParser rtp_handler;
    error::StreamContext ctx;
    std::shared_ptr<transport::UdpPair> udp_sockets;
};

using StreamState = std::variant<StreamStateUninit, StreamStateInit, StreamStatePlaying>;

struct Stream {
    std::string media;          // as written: "video", "audio", "application"
    std::string encoding_name;  // lower case: "h264"
    std::uint8_t rtp_payload_type = 0;
    std::uint32_t clock_rate = 0;
    std::optional<std::uint16_t> channels;  // never 0
    std::optional<float> framerate;
    std::optional<boost::urls::url> control;
    // The depacketizer, or why none could be made for this media and encoding.
    std::variant<codec::Depacketizer, std::string> depacketizer;
    StreamState state;

    const codec::Depacketizer* depacketizer_ptr() const {
        return std::get_if<codec::Depacketizer>(&depacketizer);
    }
    codec::Depacketizer* depacketizer_ptr() {
        return std::get_if<codec::Depacketizer>(&depacketizer);
    }
    // The reason there is no depacketizer, or nullptr.
    const std::string* depacketizer_error() const {
        return std::get_if<std::string>(&depacketizer);
    }
    // Absent without a depacketizer, or while it does not know its parameters yet.
    std::optional<codec::StreamParameters> parameters() const;
};

}  // namespace telvik::client
