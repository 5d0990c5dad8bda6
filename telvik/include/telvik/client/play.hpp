#pragma once
// What the caller asks of PLAY.
#include <cstdint>
#include <string>

#include "telvik/client/rtp_recv.hpp"

namespace telvik::client {

// When the RTP-Info rtptime becomes the start of a stream's timeline.
enum class InitialTimestampPolicy : std::uint8_t { Default, Require, Ignore, Permissive };
// When the RTP-Info seq becomes the first expected sequence number.
enum class InitialSequenceNumberPolicy : std::uint8_t { Default, Respect, IgnoreSuspiciousValues };

const char* initial_timestamp_policy_name(InitialTimestampPolicy p);
const char* initial_sequence_number_policy_name(InitialSequenceNumberPolicy p);

struct PlaySettings {
    InitialTimestampPolicy initial_timestamp_policy = InitialTimestampPolicy::Default;
    InitialSequenceNumberPolicy initial_seq_policy = InitialSequenceNumberPolicy::Default;
    std::uint32_t max_forward_jump_secs = 0;  // 0: no limit
    rtp::RtcpSsrcPolicy rtcp_ssrc_policy = rtp::RtcpSsrcPolicy::Default;
};

}  // namespace telvik::client
