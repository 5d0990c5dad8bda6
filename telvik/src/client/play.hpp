#pragma once
// The PLAY response's RTP-Info header, and the policies that turn it into each set-up
// stream's timeline and in-order parser.
#include <expected>
#include <string>

#include "platform/error.hpp"
#include "telvik/client/play.hpp"
#include "telvik/client/presentation.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::client::parse {

// Writes initial_seq, ssrc and initial_rtptime of the Init streams named in RTP-Info.
platform::Expected<void, std::string> parse_play(const rtsp::msg::Response& response,
                                                 Presentation& presentation);

}  // namespace telvik::client::parse

namespace telvik::client {

// Moves every Init stream to Playing (timeline and parser by the settings); Uninit streams
// stay. A reason text fails PLAY (RtspResponseError about the PLAY response). On failure no
// stream has changed state.
platform::Expected<void, std::string> start_streams(Presentation& presentation,
                                                    const PlaySettings& settings);

}  // namespace telvik::client
