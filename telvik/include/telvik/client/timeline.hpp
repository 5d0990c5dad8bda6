#pragma once
// Extends one stream's 32-bit RTP timestamps to 64 bits, refusing implausible jumps.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "telvik/timestamp.hpp"

namespace telvik::client::timeline {

class Timeline {
  public:
    static platform::Expected<Timeline, std::string> make(std::optional<std::uint32_t> start,
                                                          std::uint32_t clock_rate,
                                                          std::uint32_t max_forward_jump_secs);

    // The timestamp and its signed difference from the last one; moves nothing but a
    // missing start.
    platform::Expected<std::pair<Timestamp, std::int32_t>, std::string> ts_and_delta(
        std::uint32_t rtp_timestamp);
    // The same, checked against the forward-jump limit; moves the last timestamp.
    platform::Expected<Timestamp, std::string> advance_to(std::uint32_t rtp_timestamp);

    std::optional<std::uint32_t> start() const { return start_; }
    std::uint32_t clock_rate() const { return clock_rate_; }

  private:
    Timeline() = default;
    std::optional<std::uint32_t> start_;
    std::int64_t last_ = 0;
    std::uint32_t clock_rate_ = 1;
    std::uint32_t max_jump_ = 0;
    std::uint32_t max_jump_secs_ = 0;
};

}  // namespace telvik::client::timeline
