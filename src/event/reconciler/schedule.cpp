#include "event/reconciler/schedule.hpp"

#include <algorithm>
#include <limits>

namespace event::reconciler {

std::chrono::seconds backoff_delay(std::optional<std::uint32_t> previous_attempts) {
    constexpr std::int64_t base = 30;
    constexpr std::int64_t cap = 900;
    if (!previous_attempts || *previous_attempts == 0)
        return std::chrono::seconds(base);
    const std::uint32_t exponent = std::min<std::uint32_t>(*previous_attempts, 8);
    return std::chrono::seconds(std::min(base << exponent, cap));
}

AppBackoff next_backoff(const AppBackoff* previous, Clock::time_point now) {
    const std::optional<std::uint32_t> prev =
        previous ? std::optional(previous->attempts) : std::nullopt;
    AppBackoff next;
    const std::uint32_t before = prev.value_or(0);
    next.attempts = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    next.next_retry = now + backoff_delay(prev);
    return next;
}

Clock::time_point retry_deadline(const BackoffMap& backoff, Clock::time_point now) {
    if (backoff.empty())
        return now + kIdleRetry;
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [uuid, entry] : backoff)
        earliest = std::min(earliest, entry.next_retry);
    return earliest;
}

std::size_t drop_undesired(BackoffMap& backoff, const std::set<std::string>& desired) {
    return std::erase_if(backoff, [&](const auto& item) { return !desired.contains(item.first); });
}

std::size_t rearm_served(BackoffMap& backoff, Clock::time_point pass_started,
                         Clock::time_point now) {
    std::size_t moved = 0;
    for (auto& [uuid, entry] : backoff) {
        if (entry.next_retry <= pass_started) {
            entry = next_backoff(&entry, now);
            ++moved;
        }
    }
    return moved;
}

}  // namespace event::reconciler
