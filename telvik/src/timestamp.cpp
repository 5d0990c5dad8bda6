#include "telvik/timestamp.hpp"

#include <iterator>

namespace telvik {

std::optional<Timestamp> Timestamp::make(std::int64_t timestamp, std::uint32_t clock_rate,
                                         std::uint32_t start) {
    std::int64_t elapsed;
    if (clock_rate == 0 ||
        __builtin_sub_overflow(timestamp, static_cast<std::int64_t>(start), &elapsed))
        return std::nullopt;
    return Timestamp(timestamp, clock_rate, start);
}

std::optional<Timestamp> Timestamp::try_add(std::uint64_t delta) const {
    std::int64_t sum;
    if (delta > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(timestamp_, static_cast<std::int64_t>(delta), &sum))
        return std::nullopt;
    return make(sum, clock_rate_, start_);
}

void Timestamp::fmt_display(std::string& out) const {
    fmt::format_to(std::back_inserter(out), "{} (mod-2^32: {}), npt {:.3f}", timestamp_,
                   static_cast<std::uint32_t>(timestamp_), elapsed_secs());
}

}  // namespace telvik
