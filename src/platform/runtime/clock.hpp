#pragma once
// Monotonic clocks for the runtime's timers. Timers and waits take a Clock so that tests can
// drive schedules by hand (ManualClock) instead of sleeping.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::runtime {

class Waker;

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Called by a waiter before it sleeps until `deadline` on this clock: returns the real
    // steady-clock instant at which to test again. A clock that moves by hand returns
    // time_point::max() and keeps `waker` to wake the waiter when it is advanced.
    virtual time_point wake_at(time_point deadline, const Waker& waker) const = 0;
};

// The process's monotonic clock (std::chrono::steady_clock).
const Clock& steady_clock();

// A clock that moves only when told to; thread-safe. Starts at an arbitrary fixed instant.
class ManualClock final : public Clock {
  public:
    ManualClock();
    time_point now() const override;
    time_point wake_at(time_point deadline, const Waker& waker) const override;

    // Moves the clock forward and wakes every waiter sleeping on it.
    void advance(duration d);
    // The waiters asleep now that went to sleep on this clock since it last moved: a test moves
    // the clock once the tasks it drives are parked on it, not after a guessed delay.
    std::size_t sleepers() const;

  private:
    mutable std::mutex mutex_;
    time_point now_;
    mutable std::vector<Waker> sleepers_;
};

}  // namespace platform::runtime
