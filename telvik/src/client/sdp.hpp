#pragma once
// SDP session descriptions (RFC 4566) as the client needs them, media descriptions turned
// into streams, the RFC 3551 static payload types, and the joining of control URLs.
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "telvik/client/stream.hpp"

namespace telvik::client::sdp {

struct Attribute {
    std::string name;
    std::optional<std::string> value;  // absent for a property attribute ("a=recvonly")
};

struct Media {
    std::string media;  // first word of the m= line
    std::string port;
    std::string proto;  // third word
    std::string fmt;    // everything after the proto
    std::vector<Attribute> attributes;
};

struct SessionDescription {
    std::vector<Attribute> attributes;  // session level, in order
    std::vector<Media> media;
};

// Parses a whole description; lines end with CRLF or LF. Fails with a reason text.
platform::Expected<SessionDescription, std::string> parse(std::span<const std::uint8_t> body);

}  // namespace telvik::client::sdp

namespace telvik::client::parse {

struct StaticPayloadType {
    const char* encoding;
    const char* media;
    std::uint32_t clock_rate;
    std::optional<std::uint16_t> channels;

    // StaticPayloadType { encoding: "pcmu", media: "audio", clock_rate: 8000, channels: Some(1) }
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

extern const std::array<std::optional<StaticPayloadType>, 35> STATIC_PAYLOAD_TYPES;

// "*" is the base; an absolute URL stands alone; else base + "/" (unless it ends with one)
// + control, joined as text.
platform::Expected<boost::urls::url, std::string> join_control(const boost::urls::url_view& base,
                                                               std::string_view control);

// One media description into a stream (state Uninit), or the reason it cannot be used.
platform::Expected<Stream, std::string> parse_media(const boost::urls::url_view& base,
                                                    const sdp::Media& media);

}  // namespace telvik::client::parse
