#include "telvik/client/timeline.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace telvik::client::timeline {

platform::Expected<Timeline, std::string> Timeline::make(std::optional<std::uint32_t> start,
                                                         std::uint32_t clock_rate,
                                                         std::uint32_t max_forward_jump_secs) {
    if (clock_rate == 0)
        return std::unexpected(std::string("clock_rate=0 rejected to prevent division by zero"));
    const std::uint64_t max_jump = std::uint64_t{clock_rate} * max_forward_jump_secs;
    if (max_forward_jump_secs != 0 && max_jump > 2147483647u)
        return std::unexpected(fmt::format(
            "clock_rate={} rejected because max forward jump of {} sec exceeds i32::MAX",
            clock_rate, max_forward_jump_secs));
    Timeline t;
    t.start_ = start;
    t.last_ = start.value_or(0);
    t.clock_rate_ = clock_rate;
    t.max_jump_ = static_cast<std::uint32_t>(max_jump);
    t.max_jump_secs_ = max_forward_jump_secs;
    return t;
}

platform::Expected<std::pair<Timestamp, std::int32_t>, std::string> Timeline::ts_and_delta(
    std::uint32_t rtp_timestamp) {
    if (!start_) {
        start_ = rtp_timestamp;
        last_ = rtp_timestamp;
    }
    const auto delta = static_cast<std::int32_t>(rtp_timestamp - static_cast<std::uint32_t>(last_));
    std::int64_t extended;
    if (__builtin_add_overflow(last_, std::int64_t{delta}, &extended))
        return std::unexpected(
            fmt::format("timestamp {} + delta {} won't fit in i64!", last_, delta));
    std::int64_t elapsed;
    if (__builtin_sub_overflow(extended, std::int64_t{*start_}, &elapsed))
        return std::unexpected(fmt::format("timestamp {} + delta {} - start {} underflows i64!",
                                           last_, delta, *start_));
    auto ts = Timestamp::make(extended, clock_rate_, *start_);
    if (!ts)  // unreachable: both checks above passed and the clock rate is not 0
        return std::unexpected(fmt::format("timestamp {} + delta {} - start {} underflows i64!",
                                           last_, delta, *start_));
    return std::pair{*ts, delta};
}

platform::Expected<Timestamp, std::string> Timeline::advance_to(std::uint32_t rtp_timestamp) {
    auto r = ts_and_delta(rtp_timestamp);
    if (!r)
        return std::unexpected(std::move(r.error()));
    auto [ts, delta] = *r;
    if (max_jump_ != 0 && (delta < 0 || static_cast<std::uint32_t>(delta) >= max_jump_)) {
        std::string ts_text;
        ts.fmt_display(ts_text);
        return std::unexpected(fmt::format(
            "Timestamp jumped {} ({:.3f} sec) from {} to {}; policy is to allow 0..{} sec only",
            delta, static_cast<double>(delta) / clock_rate_, last_, ts_text, max_jump_secs_));
    }
    last_ = ts.timestamp();
    return ts;
}

}  // namespace telvik::client::timeline
