#pragma once
// Periodic timer on a fixed grid: the first tick is due at creation, tick k at
// start + k * period, whatever the handling of earlier ticks did. A tick that fell due while its
// owner was busy is handed out at the next test; further missed ticks are then either handed out
// one after another without delay until the timer is back on schedule (burst), or dropped so
// that the next tick is the next grid point after now (skip).
//
// An Interval is an event source for Select (taking the tick when chosen) and can also be
// awaited alone with tick(). It belongs to one task.
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"

#include <cstdint>
#include <optional>

namespace platform::runtime {

enum class MissedTick { burst, skip };

class Interval {
  public:
    // Fails when the period is not greater than zero.
    static platform::Result<Interval> create(Clock::duration period, MissedTick missed,
                                             const Clock& clock = steady_clock());

    Clock::duration period() const { return period_; }
    Clock::time_point start() const { return start_; }
    // When the next tick is (or was) due.
    Clock::time_point next_due() const { return next_; }

    // Event source: when the next tick is due at `now`, takes it and returns true.
    bool poll(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const { return next_; }
    void watch(const Waker&) {}
    void unwatch() {}

    // Waits for the next tick, takes it and returns the instant it was due. Throws
    // operation_aborted when the task is cancelled.
    asio::awaitable<Clock::time_point> tick();

  private:
    Interval(Clock::duration period, MissedTick missed, const Clock& clock);

    const Clock* clock_;
    Clock::duration period_;
    MissedTick missed_;
    Clock::time_point start_;
    std::int64_t index_ = 0;  // position of the next tick on the grid
    Clock::time_point next_;
};

}  // namespace platform::runtime
