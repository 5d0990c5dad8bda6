#pragma once
// Readers of the responses the session itself interprets: CSeq, SETUP and OPTIONS.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::client::parse {

// The response's CSeq: "+"? digits, nothing else, at most 4294967295.
std::optional<std::uint32_t> get_cseq(const rtsp::msg::Response& response);

struct SetupReply {
    std::string session_id;
    std::uint32_t timeout_sec = 60;
    std::optional<std::uint32_t> ssrc;
    std::optional<std::uint8_t> channel_id;
    std::optional<boost::asio::ip::address> source;
    std::optional<std::uint16_t> server_port;
};

platform::Expected<SetupReply, std::string> parse_setup(const rtsp::msg::Response& response);
// An ssrc as SETUP's Transport and PLAY's RTP-Info give it: "+"? hexadecimal digits, 32 bits.
std::optional<std::uint32_t> parse_ssrc(std::string_view s);

struct OptionsReply {
    bool set_parameter = false;
    bool get_parameter = false;
};
// From the Public header; never fails.
OptionsReply parse_options(const rtsp::msg::Response& response);

// Unsigned decimal with an optional leading "+"; nothing else may follow.
template <typename T>
std::optional<T> parse_decimal(std::string_view s);

}  // namespace telvik::client::parse
