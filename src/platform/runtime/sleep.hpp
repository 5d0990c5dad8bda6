#pragma once
// Sleeps of the current task. Each throws operation_aborted when the task is cancelled.
#include "platform/runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

namespace platform::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);
// On an injectable clock (a ManualClock in tests).
asio::awaitable<void> sleep(const Clock& clock, Clock::duration d);
asio::awaitable<void> sleep_until(const Clock& clock, Clock::time_point t);

}  // namespace platform::runtime
