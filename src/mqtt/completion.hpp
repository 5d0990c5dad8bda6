#pragma once
// Hands the outcome of a library request from the library's own threads to the coroutine that
// waits for it. The outcome is posted to the waiter's executor, never run on the library's
// thread, so a waiter that then releases the last client handle never destroys the library
// client from inside one of its callbacks. A cancelled wait completes at once with
// "operation cancelled"; a wait still pending when its execution context shuts down is
// destroyed with the context, and a later outcome is dropped.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "mqtt/error.hpp"

namespace mqtt::completion {

namespace asio = boost::asio;

using Outcome = platform::Expected<void, error::LibraryError>;

class WaitRegistry;

class Handoff : public std::enable_shared_from_this<Handoff> {
  public:
    static std::shared_ptr<Handoff> create() { return std::make_shared<Handoff>(); }

    // From any thread; only the first outcome counts.
    void complete(Outcome outcome);

    // Suspends the calling coroutine until the outcome arrives. Not a coroutine itself: g++ 12
    // destroys a capturing temporary inside a co_await expression twice.
    asio::awaitable<Outcome> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
            Initiation{shared_from_this()}, asio::use_awaitable);
    }

  private:
    struct Initiation {
        std::shared_ptr<Handoff> self;
        template <typename Handler>
        void operator()(Handler handler) const {
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            self->install(asio::any_completion_handler<void(Outcome)>(std::move(handler)),
                          asio::any_io_executor(executor), slot);
        }
    };

    struct Waiter {
        asio::any_completion_handler<void(Outcome)> handler;
        asio::any_io_executor executor;  // tracks outstanding work while waiting
        asio::cancellation_slot slot;
        std::shared_ptr<WaitRegistry> registry;
    };

    void install(asio::any_completion_handler<void(Outcome)> handler,
                 asio::any_io_executor executor, asio::cancellation_slot slot);
    // Hands the outcome to the waiter, if it still waits.
    void finish(Outcome outcome);
    // Posts to the waiter's executor; called with the registry's mutex held, so no copy of the
    // executor is left on this thread once the context may shut down.
    static void post_waiter(Waiter& waiter, Outcome outcome);
    friend class WaitRegistry;

    // Taken after the registry's mutex when both are needed.
    std::mutex mutex_;
    std::optional<Outcome> early_;  // arrived before the wait began
    bool done_ = false;             // an outcome was taken, or the wait was given up
    std::optional<Waiter> waiter_;
};

}  // namespace mqtt::completion
