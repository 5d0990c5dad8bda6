#pragma once
// When the reconciler runs: the back-off steps of failed apps and the retry deadline. Pure
// functions of the back-off map and instants of the reconciler's monotonic clock.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/clock.hpp"

namespace event::reconciler {

using Clock = platform::runtime::Clock;

// Consecutive failed reconciles of one app; until next_retry passes only observe it.
struct AppBackoff {
    std::uint32_t attempts = 0;
    Clock::time_point next_retry{};
    friend bool operator==(const AppBackoff&, const AppBackoff&) = default;
};

// app_uuid -> back-off; in memory only.
using BackoffMap = std::map<std::string, AppBackoff>;

inline constexpr std::chrono::seconds kPollPeriod{300};
inline constexpr std::chrono::seconds kSettleTime{2};
// The retry deadline when nothing is backing off.
inline constexpr std::chrono::seconds kIdleRetry{86'400};

// 30 s without a previous entry or after 0 attempts, else min(30 s * 2^min(previous, 8), 900 s):
// 30, 60, 120, 240, 480, 900, 900, ...
std::chrono::seconds backoff_delay(std::optional<std::uint32_t> previous_attempts);

// The entry after one more failure at `now`.
AppBackoff next_backoff(const AppBackoff* previous, Clock::time_point now);

// The earliest next_retry, or now + 86,400 s when nothing backs off.
Clock::time_point retry_deadline(const BackoffMap& backoff, Clock::time_point now);

// Drops the entries of apps that are not in `desired`; returns how many.
std::size_t drop_undesired(BackoffMap& backoff, const std::set<std::string>& desired);

// After a pass that began at `pass_started`: every entry that was already due then and is still
// standing was not served by that pass (it ended before its apps, or the app never came up), so
// it moves to its next back-off step from `now`. The loop thus never wakes twice for the same
// deadline. Returns how many entries moved.
std::size_t rearm_served(BackoffMap& backoff, Clock::time_point pass_started,
                         Clock::time_point now);

}  // namespace event::reconciler
