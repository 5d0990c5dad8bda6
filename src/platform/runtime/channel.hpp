#pragma once
// Bounded multi-producer single-consumer channel, safe to use from any thread (the MQTT
// library's callbacks included). try_send never waits: a full or closed channel refuses the item.
// A thread outside the runtime may instead wait a bounded time for room (send_waiting), so a
// producer that can hold its items back is slowed down rather than losing them.
// The receiver takes items without waiting, waits for one, or lets a Select wait for it (the
// Receiver is an event source: ready when an item is queued or the channel is closed).
//
// Closing: Sender::close() or Receiver::close(), or dropping every Sender, closes the channel
// for sending; the receiver still takes what is queued, then sees it closed. Dropping the
// Receiver closes it and discards what is queued.
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace platform::runtime {

enum class TrySendError { full, closed };
enum class TryRecvError { empty, closed };

// How a waiting send went: whether it had to wait for room, and the queue length after it.
struct SendReport {
    bool waited = false;
    std::size_t queued = 0;
};

// The only failure of an awaited receive.
struct RecvError {
    static constexpr std::string_view message = "receiving from an empty and closed channel";
};

std::string_view describe(TrySendError e);
std::string_view describe(TryRecvError e);

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    bool closed = false;
    Waker receiver_waker;
    // Senders blocked in send_waiting, and what wakes them.
    std::size_t blocked_senders = 0;
    std::condition_variable room;
    std::function<void()> on_take;

    // Called with the mutex held; the caller wakes the returned waker after unlocking.
    Waker close_locked() {
        closed = true;
        if (blocked_senders > 0)
            room.notify_all();
        return receiver_waker;
    }

    // Called with the mutex held after items were taken; returns the hook to run after unlocking.
    std::function<void()> taken_locked() {
        if (blocked_senders > 0)
            room.notify_all();
        return on_take;
    }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item when there is room; never waits.
    platform::Expected<void, TrySendError> try_send(T value) const {
        if (!state_)
            return std::unexpected(TrySendError::closed);
        Waker waker;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed)
                return std::unexpected(TrySendError::closed);
            if (state_->items.size() >= state_->capacity)
                return std::unexpected(TrySendError::full);
            state_->items.push_back(std::move(value));
            waker = state_->receiver_waker;
        }
        waker.wake();
        return {};
    }

    // Queues the item, waiting for room at most `timeout`, and only while `keep_waiting()` holds
    // (tested again whenever wake_senders() is called). The item is moved from only when it is
    // queued; `full` means the wait ended without room. Blocks the calling thread: for threads
    // outside the runtime only.
    template <typename Pred>
    platform::Expected<SendReport, TrySendError> send_waiting(T& value,
                                                              std::chrono::milliseconds timeout,
                                                              Pred keep_waiting) const {
        if (!state_)
            return std::unexpected(TrySendError::closed);
        Waker waker;
        SendReport report;
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->closed && state_->items.size() >= state_->capacity) {
                report.waited = true;
                ++state_->blocked_senders;
                state_->room.wait_for(lock, timeout, [&] {
                    return state_->closed || state_->items.size() < state_->capacity ||
                           !keep_waiting();
                });
                --state_->blocked_senders;
            }
            if (state_->closed)
                return std::unexpected(TrySendError::closed);
            if (state_->items.size() >= state_->capacity)
                return std::unexpected(TrySendError::full);
            state_->items.push_back(std::move(value));
            report.queued = state_->items.size();
            waker = state_->receiver_waker;
        }
        waker.wake();
        return report;
    }

    // Makes blocked send_waiting calls test their condition again.
    void wake_senders() const {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        if (state_->blocked_senders > 0)
            state_->room.notify_all();
    }

    // Runs `hook` on the receiver's thread after each take (outside the channel's lock); it must
    // not block. Replaces an earlier hook.
    void on_take(std::function<void()> hook) const {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->on_take = std::move(hook);
    }

    // Closes the channel for every sender; queued items stay for the receiver.
    void close() const {
        if (!state_)
            return;
        Waker waker;
        {
            std::lock_guard lock(state_->mutex);
            waker = state_->close_locked();
        }
        waker.wake();
    }

    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void release() noexcept {
        if (!state_)
            return;
        Waker waker;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0)
                waker = state_->close_locked();
        }
        waker.wake();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    platform::Expected<T, TryRecvError> try_receive() {
        if (!state_)
            return std::unexpected(TryRecvError::closed);
        std::function<void()> hook;
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) {
                return std::unexpected(state_->closed ? TryRecvError::closed : TryRecvError::empty);
            }
            value.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            hook = state_->taken_locked();
        }
        if (hook)
            hook();
        return std::move(*value);
    }

    // Waits for the next item; fails only when the channel is closed and empty. Throws
    // operation_aborted when the task is cancelled (nothing is taken then).
    asio::awaitable<platform::Expected<T, RecvError>> receive() {
        if (auto r = try_receive())
            co_return std::move(*r);
        Waiter waiter(co_await asio::this_coro::executor);
        watch(waiter.waker());
        struct Unwatch {
            Receiver* self;
            ~Unwatch() { self->unwatch(); }
        } unwatch_on_exit{this};
        for (;;) {
            auto r = try_receive();
            if (r)
                co_return std::move(*r);
            if (r.error() == TryRecvError::closed)
                co_return std::unexpected(RecvError{});
            co_await waiter.wait();
        }
    }

    // Takes every queued item without waiting; returns how many were taken.
    std::size_t drain() {
        if (!state_)
            return 0;
        std::deque<T> taken;
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            taken.swap(state_->items);
            hook = state_->taken_locked();
        }
        if (hook && !taken.empty())
            hook();
        return taken.size();
    }

    // Closes the channel for sending; queued items can still be taken.
    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        // The receiver itself closes it: no receive of its own is waiting to be woken.
        (void)state_->close_locked();
    }

    std::size_t size() const {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Event source: ready when an item is queued or the channel is closed. Readiness is not
    // taken here; the owner takes the item with try_receive() afterwards.
    bool poll(Clock::time_point) {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty() || state_->closed;
    }
    std::optional<Clock::time_point> deadline() const { return std::nullopt; }
    void watch(const Waker& waker) {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker = waker;
    }
    void unwatch() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker = Waker();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void release() noexcept {
        if (!state_)
            return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            (void)state_->close_locked();  // the receiver goes: none of its own to wake
            state_->receiver_waker = Waker();
            state_->on_take = nullptr;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (a capacity of 0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime

template <>
struct fmt::formatter<platform::runtime::RecvError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const platform::runtime::RecvError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
template <>
struct fmt::formatter<platform::runtime::TrySendError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(platform::runtime::TrySendError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::runtime::describe(e), ctx);
    }
};
template <>
struct fmt::formatter<platform::runtime::TryRecvError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(platform::runtime::TryRecvError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::runtime::describe(e), ctx);
    }
};
