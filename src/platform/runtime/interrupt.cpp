#include "platform/runtime/interrupt.hpp"

#include "platform/runtime/select.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>

namespace platform::runtime {

struct Interrupt::Shared {
    explicit Shared(asio::any_io_executor ex) : signals(std::move(ex)) {}
    std::mutex mutex;
    bool pending = false;
    std::optional<platform::Error> failure;
    Waker waker;
    asio::signal_set signals;
};

namespace {

void arm(const std::shared_ptr<Interrupt::Shared>& shared) {
    std::weak_ptr<Interrupt::Shared> weak = shared;
    shared->signals.async_wait([weak](const boost::system::error_code& ec, int) {
        auto s = weak.lock();
        if (!s || ec)
            return;
        Waker waker;
        {
            std::lock_guard lock(s->mutex);
            s->pending = true;
            waker = s->waker;
        }
        waker.wake();
        arm(s);
    });
}

}  // namespace

Interrupt::Interrupt(asio::any_io_executor executor, int signal)
    : executor_(std::move(executor)), signal_(signal) {}

Interrupt::~Interrupt() = default;

void Interrupt::install() {
    if (shared_)
        return;
    shared_ = std::make_shared<Shared>(executor_);
    boost::system::error_code ec;
    shared_->signals.add(signal_, ec);
    if (ec) {
        std::lock_guard lock(shared_->mutex);
        shared_->failure =
            platform::Error::msg("cannot listen for {}: {}",
                                 signal_ == SIGINT ? std::string("the interrupt signal")
                                                   : fmt::format("signal {}", signal_),
                                 ec.message());
    } else {
        arm(shared_);
    }
    // Only now: a signal raised once this reads true must find the handler in place.
    installed_.store(true);
}

bool Interrupt::poll(Clock::time_point) {
    install();
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure)
        return true;
    return std::exchange(shared_->pending, false);
}

void Interrupt::watch(const Waker& waker) {
    install();
    std::lock_guard lock(shared_->mutex);
    shared_->waker = waker;
}

void Interrupt::unwatch() {
    if (!shared_)
        return;
    std::lock_guard lock(shared_->mutex);
    shared_->waker = Waker();
}

std::optional<platform::Error> Interrupt::failure() const {
    if (!shared_)
        return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

asio::awaitable<platform::Result<void>> Interrupt::wait() {
    Select select(co_await asio::this_coro::executor);
    co_await select.wait(*this);
    if (auto f = failure())
        co_return std::unexpected(std::move(*f));
    co_return platform::Result<void>{};
}

}  // namespace platform::runtime
