#include "client/read_batch.hpp"

#include <algorithm>

namespace telvik::client {

int ReadBatcher::before_wait(std::uint64_t received, Clock::time_point now, bool reply_awaited) {
    if (!enabled())
        return 1;
    if (seen_ && now > last_at_) {
        const double seconds = std::chrono::duration<double>(now - last_at_).count();
        const double sample = static_cast<double>(received - last_received_) / seconds;
        // Smoothed, so one large keyframe does not hold back the frames after it.
        rate_ = rate_ == 0 ? sample : 0.75 * rate_ + 0.25 * sample;
    }
    seen_ = true;
    last_received_ = received;
    last_at_ = now;
    if (reply_awaited)
        return 1;
    const double batch = rate_ * std::chrono::duration<double>(interval_).count();
    return static_cast<int>(std::clamp(batch, 1.0, static_cast<double>(kMaxLowWater)));
}

}  // namespace telvik::client
