#pragma once
// Sleeps of the current task. Each throws operation_aborted when the task is cancelled, except
// sleep_until_unless_cancelled.
#include "platform/runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

namespace platform::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);
// On an injectable clock (a ManualClock in tests).
asio::awaitable<void> sleep(const Clock& clock, Clock::duration d);
asio::awaitable<void> sleep_until(const Clock& clock, Clock::time_point t);
// For the side of a race that may lose: true at `t`, false when the task is cancelled. A lost
// race cancels its loser, and an exception would unwind through every frame of it.
asio::awaitable<bool> sleep_until_unless_cancelled(const Clock& clock, Clock::time_point t);

}  // namespace platform::runtime
