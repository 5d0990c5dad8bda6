#pragma once
// Listener for the interrupt signal (SIGINT, or another signal chosen at construction, such as
// SIGTERM). Nothing is installed until the listener is first
// waited on (as an event source of a Select, or with wait()); before that SIGINT keeps its
// default effect. Once installed it stays installed for the life of the object, so an interrupt
// that arrives while the owner is busy is kept for its next wait. Failing to install counts as
// the event; failure() then tells why. Destroying the listener restores the default effect.
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>

namespace platform::runtime {

class Interrupt {
  public:
    explicit Interrupt(asio::any_io_executor executor, int signal = SIGINT);
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Event source: ready (and taken) when SIGINT has arrived since the last time, or when the
    // listener cannot be set up.
    bool poll(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const { return std::nullopt; }
    void watch(const Waker& waker);
    void unwatch();

    // Waits alone for the next interrupt; fails when the listener cannot be set up.
    asio::awaitable<platform::Result<void>> wait();

    // Read from any thread.
    bool installed() const { return installed_.load(); }
    std::optional<platform::Error> failure() const;

    struct Shared;

  private:
    void install();

    asio::any_io_executor executor_;
    int signal_;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> installed_{false};
};

}  // namespace platform::runtime
