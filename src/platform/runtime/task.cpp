#include "platform/runtime/task.hpp"

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::runtime {

namespace {
constexpr const char* kTarget = "platform::runtime";
}

namespace detail {

struct TaskState {
    explicit TaskState(asio::strand<asio::any_io_executor> s)
        : strand(std::move(s)), signal(std::make_shared<asio::cancellation_signal>()) {}

    void finish() {
        std::vector<Waker> waiting;
        {
            std::lock_guard lock(mutex);
            if (finished.exchange(true))
                return;
            waiting.swap(joiners);
            // Handles may outlive the runtime; the strand and the cancellation handler that
            // co_spawn installed (which holds the strand too) must not.
            strand.reset();
            signal.reset();
        }
        for (const auto& w : waiting)
            w.wake();
    }

    std::mutex mutex;
    std::optional<asio::strand<asio::any_io_executor>> strand;  // until the task ends
    std::atomic<bool> finished{false};
    std::atomic<bool> abort_requested{false};
    // Emitted on the strand only. The completion handler keeps its own reference, so the
    // signal lives as long as co_spawn may use its slot.
    std::shared_ptr<asio::cancellation_signal> signal;
    std::vector<Waker> joiners;
};

namespace {

// Marks the task finished when dropped: after the body ends, or when a shutdown destroys the
// task before it ran or while it waited.
struct FinishToken {
    explicit FinishToken(std::shared_ptr<TaskState> s) : state(std::move(s)) {}
    FinishToken(const FinishToken&) = delete;
    FinishToken& operator=(const FinishToken&) = delete;
    std::shared_ptr<TaskState> state;
    ~FinishToken() {
        if (state)
            state->finish();
    }
};

asio::awaitable<void> run_task(asio::awaitable<void> body, std::shared_ptr<TaskState> state) {
    FinishToken token(state);
    try {
        co_await std::move(body);
    } catch (const boost::system::system_error& e) {
        if (!(e.code() == asio::error::operation_aborted && state->abort_requested)) {
            LOG_ERROR(kTarget, "Task failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "Task failed: {}", e.what());
    } catch (...) {
        LOG_ERROR(kTarget, "Task failed with an unknown exception");
    }
}

bool refused_by_stopping_runtime(const asio::any_io_executor& executor) {
    Runtime* rt = Runtime::current();
    return rt != nullptr && rt->stopping() && rt->runs(executor);
}

}  // namespace

}  // namespace detail

bool TaskHandle::finished() const noexcept {
    return !state_ || state_->finished.load();
}

void TaskHandle::abort() const {
    if (!state_)
        return;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished)
            return;
        state_->abort_requested = true;
        strand = state_->strand;
        signal = state_->signal;
    }
    // A runtime going down destroys its tasks anyway.
    if (!strand || !signal || detail::refused_by_stopping_runtime(*strand))
        return;
    asio::post(*strand, [state = state_, signal = std::move(signal)] {
        if (!state->finished)
            signal->emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_)
        co_return;
    Waiter waiter(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished)
                co_return;
            std::erase_if(state_->joiners, [](const Waker& w) { return w.expired(); });
            state_->joiners.push_back(waiter.waker());
        }
        co_await waiter.wait();
    }
}

namespace detail {
namespace {

std::shared_ptr<TaskState> start_task(asio::any_io_executor executor, asio::awaitable<void> task);

// The hold lives in the frame until the task ends or is destroyed.
asio::awaitable<void> holding(asio::awaitable<void> task, ShutdownHold) {
    co_await std::move(task);
}

}  // namespace
}  // namespace detail

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    if (detail::refused_by_stopping_runtime(executor))
        return TaskHandle();
    return TaskHandle(detail::start_task(std::move(executor), std::move(task)));
}

TaskHandle spawn_to_finish(asio::any_io_executor executor, asio::awaitable<void> task) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || !rt->runs(executor))
        return spawn(std::move(executor), std::move(task));
    auto hold = rt->hold_shutdown();
    if (!hold)
        return TaskHandle();
    return TaskHandle(detail::start_task(std::move(executor),
                                         detail::holding(std::move(task), std::move(*hold))));
}

namespace detail {
namespace {

std::shared_ptr<TaskState> start_task(asio::any_io_executor executor, asio::awaitable<void> task) {
    auto strand = asio::make_strand(executor);
    auto state = std::make_shared<detail::TaskState>(strand);
    auto token = std::make_shared<detail::FinishToken>(state);
    auto signal = state->signal;
    auto slot = signal->slot();
    asio::co_spawn(
        strand, detail::run_task(std::move(task), state),
        asio::bind_cancellation_slot(
            slot, [token = std::move(token), signal = std::move(signal)](std::exception_ptr) {}));
    return state;
}

}  // namespace
}  // namespace detail

TaskHandle spawn(asio::awaitable<void> task) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) {
        LOG_ERROR(kTarget, "No runtime to spawn a task on; the task is not started");
        return TaskHandle();
    }
    if (rt->stopping())
        return TaskHandle();
    return spawn(rt->executor(), std::move(task));
}

}  // namespace platform::runtime
