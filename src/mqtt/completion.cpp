#include "mqtt/completion.hpp"

#include <MQTTAsync.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <unordered_map>
#include <vector>

namespace mqtt::completion {

// The waits pending on one execution context; shared so a wait can leave it after the context
// is gone.
class WaitRegistry {
  public:
    // False once the context has shut down.
    bool add(const std::shared_ptr<Handoff>& h) {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        waits_[h.get()] = h;
        return true;
    }
    void remove(Handoff* h) {
        std::lock_guard lock(mutex_);
        waits_.erase(h);
    }
    void shutdown() {
        std::unordered_map<Handoff*, std::weak_ptr<Handoff>> waits;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waits.swap(waits_);
        }
        for (auto& [_, weak] : waits) {
            if (auto h = weak.lock())
                h->orphan();
        }
    }

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<Handoff*, std::weak_ptr<Handoff>> waits_;
};

namespace {

class WaitService : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit WaitService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}
    std::shared_ptr<WaitRegistry> registry() const { return registry_; }

  private:
    void shutdown() override { registry_->shutdown(); }
    std::shared_ptr<WaitRegistry> registry_;
};

Outcome cancelled() {
    return std::unexpected(
        error::LibraryError{MQTTASYNC_OPERATION_INCOMPLETE, "operation cancelled"});
}

}  // namespace

void Handoff::install(asio::any_completion_handler<void(Outcome)> handler,
                      asio::any_io_executor executor, asio::cancellation_slot slot) {
    auto registry =
        asio::use_service<WaitService>(asio::query(executor, asio::execution::context)).registry();
    Waiter waiter{std::move(handler),
                  asio::prefer(executor, asio::execution::outstanding_work.tracked), slot,
                  registry};
    std::unique_lock lock(mutex_);
    if (early_) {
        Outcome outcome = std::move(*early_);
        early_.reset();
        done_ = true;
        lock.unlock();
        deliver(std::move(waiter), std::move(outcome));
        return;
    }
    if (!registry->add(shared_from_this())) {
        // The context is shutting down: nothing will run the waiter.
        done_ = true;
        lock.unlock();
        return;  // the waiter is destroyed here, outside the lock
    }
    if (slot.is_connected()) {
        std::weak_ptr<Handoff> weak = weak_from_this();
        slot.assign([weak](asio::cancellation_type) {
            if (auto self = weak.lock())
                self->cancel();
        });
    }
    waiter_ = std::move(waiter);
}

void Handoff::complete(Outcome outcome) {
    std::unique_lock lock(mutex_);
    if (done_ || early_)
        return;
    if (!waiter_) {
        early_ = std::move(outcome);
        return;
    }
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    done_ = true;
    lock.unlock();
    waiter.registry->remove(this);
    deliver(std::move(waiter), std::move(outcome));
}

void Handoff::cancel() {
    std::unique_lock lock(mutex_);
    if (done_ || !waiter_)
        return;
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    done_ = true;
    lock.unlock();
    waiter.registry->remove(this);
    deliver(std::move(waiter), cancelled());
}

void Handoff::orphan() {
    std::optional<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        waiter.swap(waiter_);
        done_ = true;
    }
    // Destroying the handler may destroy the waiting coroutine; done outside the lock.
}

void Handoff::deliver(Waiter waiter, Outcome outcome) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler), slot = waiter.slot,
                                 outcome = std::move(outcome)]() mutable {
        slot.clear();
        std::move(handler)(std::move(outcome));
    });
}

}  // namespace mqtt::completion
