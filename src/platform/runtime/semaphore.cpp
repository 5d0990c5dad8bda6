#include "platform/runtime/semaphore.hpp"

#include "platform/runtime/select.hpp"
#include "platform/runtime/waker.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::runtime {

namespace {

struct Entry {
    Waker waker;
    bool granted = false;
};

}  // namespace

struct Semaphore::State {
    std::mutex mutex;
    std::size_t permits = 0;
    std::deque<std::shared_ptr<Entry>> queue;

    // Gives one permit to the first waiter, or back to the pool. Returns whom to wake.
    Waker release_locked() {
        if (queue.empty()) {
            ++permits;
            return Waker();
        }
        auto next = std::move(queue.front());
        queue.pop_front();
        next->granted = true;
        return next->waker;
    }

    void release() {
        Waker w;
        {
            std::lock_guard lock(mutex);
            w = release_locked();
        }
        w.wake();
    }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (state_)
            state_->release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() {
    if (state_)
        state_->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->permits = std::min(permits, max_permits);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->permits == 0)
        return std::nullopt;
    --state_->permits;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() const {
    auto state = state_;
    if (auto p = try_acquire())
        co_return std::move(*p);
    Waiter waiter(co_await asio::this_coro::executor);
    auto entry = std::make_shared<Entry>();
    entry->waker = waiter.waker();
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty() && state->permits > 0) {
            --state->permits;
            entry->granted = true;
        } else {
            state->queue.push_back(entry);
        }
    }
    bool taken = false;
    detail::ScopeExit give_up{[&] {
        if (taken)
            return;
        Waker w;
        {
            std::lock_guard lock(state->mutex);
            if (entry->granted) {
                w = state->release_locked();
            } else {
                std::erase(state->queue, entry);
            }
        }
        w.wake();
    }};
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (entry->granted)
                taken = true;
        }
        if (taken)
            break;
        co_await waiter.wait();
    }
    co_return Permit(state);
}

}  // namespace platform::runtime
