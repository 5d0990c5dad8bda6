#pragma once
// Fair wait over several events. Each round tests the sources for readiness starting from a
// randomly chosen one and takes the first that is ready; when none is, it sleeps once until the
// earliest deadline among them or until a source wakes it, then tests again. No source ever
// completes an operation that could be lost: readiness is tested, never raced, so a flooded
// channel cannot starve a timer and a timer cannot make a read lose data.
//
// An event source S offers:
//   bool poll(Clock::time_point now)       ready now? Takes what must be taken when chosen
//                                          (an Interval consumes its tick; a Receiver leaves
//                                          the item for the caller's try_receive()).
//   std::optional<time_point> deadline()   when it becomes ready by time alone, if ever.
//   void watch(const Waker&) / unwatch()   who to wake when it may have become ready from
//                                          elsewhere (another task or thread); set only for
//                                          the length of one wait.
//
//   Select select(co_await asio::this_coro::executor);
//   switch (co_await select.wait(stream, heartbeat, telemetry, refresh, interrupt)) { ... }
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::runtime {

template <typename S>
concept EventSource = requires(S& s, const S& cs, Clock::time_point now, const Waker& w) {
    { s.poll(now) } -> std::same_as<bool>;
    { cs.deadline() } -> std::same_as<std::optional<Clock::time_point>>;
    s.watch(w);
    s.unwatch();
};

// Ready from a fixed instant on, and stays ready until moved (the reconciler's retry deadline).
class Deadline {
  public:
    Deadline() = default;  // never ready
    explicit Deadline(Clock::time_point at) : at_(at) {}
    void set(Clock::time_point at) { at_ = at; }
    void clear() { at_.reset(); }

    bool poll(Clock::time_point now) const { return at_ && now >= *at_; }
    std::optional<Clock::time_point> deadline() const { return at_; }
    void watch(const Waker&) {}
    void unwatch() {}

  private:
    std::optional<Clock::time_point> at_;
};

// A flag raised from any thread and taken by the wait that chooses it.
class Flag {
  public:
    void set();
    bool is_set() const;

    bool poll(Clock::time_point);
    std::optional<Clock::time_point> deadline() const { return std::nullopt; }
    void watch(const Waker& waker);
    void unwatch();

  private:
    mutable std::mutex mutex_;
    bool set_ = false;
    Waker waker_;
};

namespace detail {

template <typename F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace detail

// Owned by one task; reused for every wait of its loop.
class Select {
  public:
    explicit Select(asio::any_io_executor executor, const Clock& clock = steady_clock());

    // Waits until one source is ready and returns its position among the arguments. Throws
    // operation_aborted when the task is cancelled.
    template <EventSource... S>
    asio::awaitable<std::size_t> wait(S&... sources);

    // One round of tests without sleeping.
    template <EventSource... S>
    std::optional<std::size_t> try_wait(S&... sources);

    const Clock& clock() const { return *clock_; }

  private:
    static std::size_t random_start(std::size_t n);

    Waiter waiter_;
    const Clock* clock_;
};

template <EventSource... S>
std::optional<std::size_t> Select::try_wait(S&... sources) {
    constexpr std::size_t n = sizeof...(S);
    static_assert(n > 0, "a wait needs at least one event source");
    using Poll = bool (*)(void*, Clock::time_point);
    const std::array<Poll, n> polls{
        [](void* p, Clock::time_point now) { return static_cast<S*>(p)->poll(now); }...};
    const std::array<void*, n> targets{static_cast<void*>(std::addressof(sources))...};
    const Clock::time_point now = clock_->now();
    const std::size_t start = random_start(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (start + k) % n;
        if (polls[i](targets[i], now))
            return i;
    }
    return std::nullopt;
}

template <EventSource... S>
asio::awaitable<std::size_t> Select::wait(S&... sources) {
    const Waker waker = waiter_.waker();
    (sources.watch(waker), ...);
    detail::ScopeExit unwatch{[&] { (sources.unwatch(), ...); }};
    for (;;) {
        if (auto ready = try_wait(sources...))
            co_return *ready;
        Clock::time_point earliest = Clock::time_point::max();
        const auto consider = [&earliest](std::optional<Clock::time_point> d) {
            if (d && *d < earliest)
                earliest = *d;
        };
        (consider(sources.deadline()), ...);
        co_await waiter_.wait(*clock_, earliest);
    }
}

}  // namespace platform::runtime
