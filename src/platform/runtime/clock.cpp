#include "platform/runtime/clock.hpp"

#include "platform/runtime/waker.hpp"

#include <algorithm>

namespace platform::runtime {

namespace {

class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    time_point wake_at(time_point deadline, const Waker&) const override { return deadline; }
};

}  // namespace

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(24)) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::time_point ManualClock::wake_at(time_point deadline, const Waker& waker) const {
    std::lock_guard lock(mutex_);
    // The clock may have moved past the deadline since the caller last looked.
    if (deadline <= now_)
        return time_point::min();
    std::erase_if(sleepers_, [](const Waker& w) { return w.expired(); });
    if (std::none_of(sleepers_.begin(), sleepers_.end(),
                     [&](const Waker& w) { return w.same_as(waker); }))
        sleepers_.push_back(waker);
    return time_point::max();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const Waker& w) { return w.asleep(); }));
}

void ManualClock::advance(duration d) {
    std::vector<Waker> sleepers;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        sleepers.swap(sleepers_);
    }
    for (const auto& w : sleepers)
        w.wake();
}

}  // namespace platform::runtime
