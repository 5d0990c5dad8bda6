#include "mqtt/completion.hpp"

#include <MQTTAsync.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <unordered_map>
#include <vector>

namespace mqtt::completion {

// The waits pending on one execution context. Its mutex is held while an outcome is posted to
// the context, and the context's shutdown takes it too: once the shutdown has begun nothing is
// posted any more, and no thread of the library is still inside the context's code.
class WaitRegistry {
  public:
    std::mutex mutex;
    bool closed = false;  // the context is shutting down
    std::unordered_map<Handoff*, std::weak_ptr<Handoff>> waits;

    // The context shuts down: the pending waits are destroyed unrun.
    void shutdown() {
        std::vector<Handoff::Waiter> dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            for (auto& [_, weak] : waits) {
                auto h = weak.lock();
                if (!h)
                    continue;
                std::lock_guard hl(h->mutex_);
                if (h->waiter_)
                    dropped.push_back(std::move(*h->waiter_));
                h->waiter_.reset();
                h->done_ = true;
            }
            waits.clear();
        }
        // Destroying a handler destroys its coroutine, which may finish other requests: done
        // outside the lock.
    }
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

}  // namespace

void Handoff::install(asio::any_completion_handler<void(Outcome)> handler,
                      asio::any_io_executor executor, asio::cancellation_slot slot) {
    auto registry =
        asio::use_service<WaitService>(asio::query(executor, asio::execution::context)).registry();
    std::optional<Waiter> waiter;
    waiter.emplace(Waiter{std::move(handler),
                          asio::prefer(executor, asio::execution::outstanding_work.tracked), slot,
                          registry});
    std::unique_lock rl(registry->mutex);
    if (registry->closed) {
        rl.unlock();
        return;  // the context is shutting down: the waiter is destroyed unrun
    }
    std::unique_lock hl(mutex_);
    if (early_) {
        Outcome outcome = std::move(*early_);
        early_.reset();
        done_ = true;
        hl.unlock();
        post_waiter(*waiter, std::move(outcome));
        waiter.reset();
        return;
    }
    registry->waits[this] = weak_from_this();
    if (slot.is_connected()) {
        std::weak_ptr<Handoff> weak = weak_from_this();
        slot.assign([weak](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                self->finish(std::unexpected(
                    error::LibraryError{MQTTASYNC_OPERATION_INCOMPLETE, "operation cancelled"}));
            }
        });
    }
    waiter_ = std::move(waiter);
}

void Handoff::complete(Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (done_ || early_)
            return;
        if (!waiter_) {
            early_ = std::move(outcome);
            return;
        }
    }
    finish(std::move(outcome));
}

void Handoff::finish(Outcome outcome) {
    std::shared_ptr<WaitRegistry> registry;
    {
        std::lock_guard lock(mutex_);
        if (done_ || !waiter_)
            return;
        registry = waiter_->registry;
    }
    std::lock_guard rl(registry->mutex);
    std::optional<Waiter> waiter;
    {
        std::lock_guard hl(mutex_);
        if (done_ || !waiter_)
            return;  // finished or dropped meanwhile
        waiter.swap(waiter_);
        done_ = true;
    }
    registry->waits.erase(this);
    post_waiter(*waiter, std::move(outcome));
    waiter.reset();
}

void Handoff::post_waiter(Waiter& waiter, Outcome outcome) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler), slot = waiter.slot,
                                 outcome = std::move(outcome)]() mutable {
        slot.clear();
        std::move(handler)(std::move(outcome));
    });
}

}  // namespace mqtt::completion
