#pragma once
// Wake-ups of a playing session over TCP, batched. A camera's packets arrive a few at a time, and
// waking the reader for each batch costs more than reading it. With batching on, the socket's
// receive low-water mark is kept at about `interval` of the stream at the rate seen lately, so
// the kernel wakes the reader once that much has arrived; a wait never lasts longer than
// max_wait(), so a stream that slows down is read at most that late.
#include <chrono>
#include <cstdint>

namespace telvik::client {

class ReadBatcher {
  public:
    using Clock = std::chrono::steady_clock;

    // Largest low-water mark: well under the smallest receive buffer the kernel keeps for it.
    static constexpr int kMaxLowWater = 64 * 1024;

    // A zero interval turns batching off: every wait wakes at the first byte.
    explicit ReadBatcher(Clock::duration interval) : interval_(interval) {}

    bool enabled() const { return interval_ > Clock::duration::zero(); }
    // Before each wait: the bytes the connection has received so far and the time. Returns the
    // low-water mark to wait with (1 when a reply is awaited: it must not wait for media).
    int before_wait(std::uint64_t received, Clock::time_point now, bool reply_awaited);
    Clock::duration max_wait() const { return 4 * interval_; }

  private:
    Clock::duration interval_;
    bool seen_ = false;
    std::uint64_t last_received_ = 0;
    Clock::time_point last_at_{};
    double rate_ = 0;  // bytes per second
};

}  // namespace telvik::client
