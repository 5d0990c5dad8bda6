#include "platform/runtime/interval.hpp"

#include "platform/runtime/select.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

platform::Result<Interval> Interval::create(Clock::duration period, MissedTick missed,
                                            const Clock& clock) {
    if (period <= Clock::duration::zero()) {
        return platform::fail("interval period must be greater than zero");
    }
    return Interval(period, missed, clock);
}

Interval::Interval(Clock::duration period, MissedTick missed, const Clock& clock)
    : clock_(&clock), period_(period), missed_(missed), start_(clock.now()), next_(start_) {}

bool Interval::poll(Clock::time_point now) {
    if (now < next_)
        return false;
    if (missed_ == MissedTick::burst) {
        ++index_;
    } else {
        // The next grid point strictly after now.
        index_ = (now - start_) / period_ + 1;
    }
    next_ = start_ + index_ * period_;
    return true;
}

asio::awaitable<Clock::time_point> Interval::tick() {
    const Clock::time_point due = next_;
    if (poll(clock_->now()))
        co_return due;
    Select select(co_await asio::this_coro::executor, *clock_);
    co_await select.wait(*this);
    co_return due;
}

}  // namespace platform::runtime
