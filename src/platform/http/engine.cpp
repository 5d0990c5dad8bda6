#include "platform/http/engine.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/http/resolver.hpp"
#include "platform/http/transfer.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace platform::http {

namespace asio = boost::asio;

namespace detail {

namespace {

constexpr std::string_view kTarget = "platform::http";

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Socket actions in a row on a socket that stays ready before the strand's queue has its turn:
// with upload buffers of 256 KiB, 4 MiB of a body between two trips through the queue.
constexpr int kRoundsInline = 16;

}  // namespace

// One request between its caller and the engine.
struct Call {
    ClientOptions options;
    Request request;  // handed over to the transfer when it starts
    std::optional<Clock::time_point> deadline;
    runtime::Waker waker;

    // On the engine's strand only.
    TransferPtr transfer;
    bool dropped = false;
    // While its host name is looked up: the request's time-out, which curl does not run yet,
    // its hold on the look-up, and what the answer is matched with.
    std::unique_ptr<asio::steady_timer> lookup_timer;
    std::optional<Resolver::Ticket> lookup;
    std::optional<NameToLookUp> name;
    std::uint64_t lookup_id = 0;

    std::mutex mutex;
    std::optional<Result<Response>> outcome;

    void complete(Result<Response> r) {
        runtime::Waker w;
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(r));
            w = waker;
        }
        w.wake();
    }
    std::optional<Result<Response>> take() {
        std::lock_guard lock(mutex);
        std::optional<Result<Response>> out = std::move(outcome);
        outcome.reset();
        return out;
    }
};

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    explicit Engine(asio::io_context& io) : strand_(asio::make_strand(io)) {
        timer_.emplace(strand_);
        if (!ready())
            return;
        multi_ = curl_multi_init();
        if (!multi_)
            return;
        CURLMcode rc = CURLM_OK;
        const auto set = [&](CURLMoption option, auto value) {
            if (rc == CURLM_OK)
                rc = curl_multi_setopt(multi_, option, value);
        };
        set(CURLMOPT_SOCKETFUNCTION, on_socket);
        set(CURLMOPT_SOCKETDATA, this);
        set(CURLMOPT_TIMERFUNCTION, on_timer);
        set(CURLMOPT_TIMERDATA, this);
        // No request waits for another one's answer on a shared connection.
        set(CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        if (rc != CURLM_OK) {
            broken_ = fmt::format("cannot start a transfer: libcurl multi handle: {}",
                                  curl_multi_strerror(rc));
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }
    ~Engine() { close(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // From any thread.
    void start(std::shared_ptr<Call> call) {
        std::lock_guard lock(closing_);
        if (closed_)
            return;
        // The caller waits next: its thread can go on with the request.
        asio::defer(strand_,
                    [self = shared_from_this(), call = std::move(call)] { self->begin(call); });
    }

    // The caller has gone (cancelled or destroyed): its transfer is removed. From any thread.
    void drop(std::shared_ptr<Call> call) {
        std::lock_guard lock(closing_);
        if (closed_)
            return;
        asio::post(strand_,
                   [self = shared_from_this(), call = std::move(call)] { self->remove(call); });
    }

    // When the context shuts down, with none of its threads running. No answer of the
    // resolver reaches the engine after it: nothing of the engine is ever released on a
    // resolver's thread.
    void close() {
        {
            std::lock_guard lock(closing_);
            if (closed_)
                return;
            closed_ = true;
        }
        for (auto& [h, call] : calls_) {
            curl_multi_remove_handle(multi_, h);
            call->transfer.reset();
        }
        calls_.clear();
        for (const auto& [id, call] : looking_up_) {
            call->lookup.reset();
            call->lookup_timer.reset();
            call->transfer.reset();
        }
        looking_up_.clear();
        resolver_.close();
        if (multi_)
            curl_multi_cleanup(multi_);
        multi_ = nullptr;
        for (auto& [fd, w] : watches_) {
            w->gone = true;
            w->descriptor.release();
        }
        watches_.clear();
        timer_.reset();
    }

  private:
    // One of curl's sockets, watched without being owned.
    struct Watch {
        Watch(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t s)
            : descriptor(strand), fd(s) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int what = 0;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    bool closed() {
        std::lock_guard lock(closing_);
        return closed_;
    }

    void begin(const std::shared_ptr<Call>& call) {
        if (call->dropped || closed())
            return;
        if (!multi_) {
            call->complete(fail(broken_));
            return;
        }
        auto prepared =
            prepare(call->options, std::move(call->request), time_left(*call), &budget_);
        if (!prepared) {
            call->complete(std::unexpected(std::move(prepared.error())));
            return;
        }
        CURL* h = easy_handle(**prepared);
        Setup set(h);
        set.set(CURLOPT_OPENSOCKETFUNCTION, on_open);
        set.set(CURLOPT_OPENSOCKETDATA, this);
        set.set(CURLOPT_CLOSESOCKETFUNCTION, on_close);
        set.set(CURLOPT_CLOSESOCKETDATA, this);
        if (auto ok = set.result(shown_url(**prepared)); !ok) {
            call->complete(std::unexpected(std::move(ok.error())));
            return;
        }
        call->transfer = std::move(*prepared);
        if (auto name = name_to_look_up(*call->transfer)) {
            look_up(call, std::move(*name));
            return;
        }
        add(call);
    }

    // Hands the transfer to curl.
    void add(const std::shared_ptr<Call>& call) {
        CURL* h = easy_handle(*call->transfer);
        calls_.emplace(h, call);
        if (const CURLMcode rc = curl_multi_add_handle(multi_, h); rc != CURLM_OK) {
            calls_.erase(h);
            call->transfer.reset();
            call->complete(
                fail(fmt::format("cannot start a transfer: {}", curl_multi_strerror(rc))));
        }
    }

    std::optional<std::chrono::milliseconds> time_left(const Call& call) const {
        if (!call.deadline)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - Clock::now());
    }

    // The name on the resolver's threads; the request waits for its answer, or ends at its
    // time-out while it waits, and then gives the look-up up.
    void look_up(const std::shared_ptr<Call>& call, NameToLookUp name) {
        const std::uint64_t id = ++lookup_ids_;
        // The answer comes back by number: the resolver's thread holds nothing of the request
        // or of the engine, which outlives every answer it lets in (see close()).
        auto ticket =
            resolver_.resolve(name.host, [this, id](const std::vector<std::string>& found) {
                std::lock_guard lock(closing_);
                if (closed_)
                    return;
                asio::post(strand_, [this, id, found] { looked_up(id, found); });
            });
        if (!ticket) {
            LOG_WARN(kTarget, "Not looking up {}: {} other names are being looked up", name.host,
                     kResolverThreads);
            // As a name with no addresses.
            auto none = resolved(*call->transfer, name, {}, time_left(*call));
            call->transfer.reset();
            if (none)
                call->complete(fail("could not resolve host"));
            else
                call->complete(std::unexpected(std::move(none.error())));
            return;
        }
        call->lookup = std::move(ticket);
        call->name = std::move(name);
        call->lookup_id = id;
        looking_up_.emplace(id, call);
        if (call->deadline) {
            call->lookup_timer = std::make_unique<asio::steady_timer>(strand_, *call->deadline);
            call->lookup_timer->async_wait([self = shared_from_this(), call](const error_code& ec) {
                if (ec || !self->looking_up_.erase(call->lookup_id) || self->closed())
                    return;
                call->lookup.reset();
                auto error = timed_out(*call->transfer);
                call->transfer.reset();
                call->complete(std::unexpected(std::move(error)));
            });
        }
    }

    void looked_up(std::uint64_t id, const std::vector<std::string>& addresses) {
        const auto it = looking_up_.find(id);
        if (it == looking_up_.end() || closed())
            return;
        const std::shared_ptr<Call> call = std::move(it->second);
        looking_up_.erase(it);
        call->lookup.reset();
        call->lookup_timer.reset();
        if (auto ok = resolved(*call->transfer, *call->name, addresses, time_left(*call)); !ok) {
            call->transfer.reset();
            call->complete(std::unexpected(std::move(ok.error())));
            return;
        }
        add(call);
    }

    void remove(const std::shared_ptr<Call>& call_ptr) {
        Call& call = *call_ptr;
        call.dropped = true;
        if (!call.transfer || closed())
            return;
        if (looking_up_.erase(call.lookup_id)) {
            call.lookup.reset();
            call.lookup_timer.reset();
            call.transfer.reset();
            return;
        }
        CURL* h = easy_handle(*call.transfer);
        calls_.erase(h);
        curl_multi_remove_handle(multi_, h);
        call.transfer.reset();
    }

    // Hands every finished transfer to its caller.
    void collect() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            CURL* h = m->easy_handle;
            const CURLcode rc = m->data.result;
            auto it = calls_.find(h);
            if (it == calls_.end())
                continue;
            std::shared_ptr<Call> call = std::move(it->second);
            calls_.erase(it);
            curl_multi_remove_handle(multi_, h);
            auto outcome = finish(*call->transfer, rc);
            call->transfer.reset();
            call->complete(std::move(outcome));
        }
    }

    void act(curl_socket_t s, int events) {
        if (closed())
            return;
        int running = 0;
        // Fails only on a broken handle or no memory; what finished is still collected.
        if (const CURLMcode rc = curl_multi_socket_action(multi_, s, events, &running);
            rc != CURLM_OK)
            LOG_ERROR(kTarget, "libcurl multi socket action: {}", curl_multi_strerror(rc));
        collect();
    }

    void watch(curl_socket_t s, int what) {
        if (what == CURL_POLL_REMOVE) {
            forget(s);
            return;
        }
        if (closed())
            return;
        auto it = watches_.find(s);
        if (it == watches_.end()) {
            auto w = std::make_shared<Watch>(strand_, s);
            error_code ec;
            w->descriptor.assign(s, ec);
            if (ec)
                return;  // never reported ready: the transfer ends at its time-out
            it = watches_.emplace(s, std::move(w)).first;
        }
        const std::shared_ptr<Watch> w = it->second;
        w->what = what;
        arm(w);
    }

    // Stops watching a socket and leaves it open for curl.
    void forget(curl_socket_t s) {
        auto it = watches_.find(s);
        if (it == watches_.end())
            return;
        const std::shared_ptr<Watch> w = std::move(it->second);
        watches_.erase(it);
        w->gone = true;
        w->descriptor.release();
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->what & CURL_POLL_IN) && !w->reading)
            wait_for(w, CURL_CSELECT_IN);
        if ((w->what & CURL_POLL_OUT) && !w->writing)
            wait_for(w, CURL_CSELECT_OUT);
    }

    void wait_for(const std::shared_ptr<Watch>& w, int direction) {
        const bool in = direction == CURL_CSELECT_IN;
        (in ? w->reading : w->writing) = true;
        auto ready = [self = shared_from_this(), w, direction](const error_code& ec) {
            self->on_ready(w, direction, ec);
        };
        // The reactor reports readiness by its edges; what curl left unread raises no new one.
        if (ready_now(w->fd, direction)) {
            asio::defer(strand_, [ready = std::move(ready)] { ready(error_code()); });
            return;
        }
        using asio::posix::descriptor_base;
        w->descriptor.async_wait(in ? descriptor_base::wait_read : descriptor_base::wait_write,
                                 std::move(ready));
    }

    static bool ready_now(curl_socket_t fd, int direction) {
        pollfd p{fd, static_cast<short>(direction == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void on_ready(const std::shared_ptr<Watch>& w, int direction, const error_code& ec) {
        bool& waiting = direction == CURL_CSELECT_IN ? w->reading : w->writing;
        waiting = false;
        if (w->gone || ec == asio::error::operation_aborted)
            return;
        act(w->fd, ec ? CURL_CSELECT_ERR : direction);
        // Curl moves one buffer a call. While the socket stays ready it goes on here, a few
        // rounds at a time, rather than through the queue: each trip there wakes a worker.
        const int want = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        for (int round = 1; !ec && round < kRoundsInline && !w->gone && !closed() && !waiting &&
                            (w->what & want) && ready_now(w->fd, direction);
             ++round)
            act(w->fd, direction);
        if (!w->gone && !closed())
            arm(w);
    }

    // Curl moves its timer several times a request. A wait is cancelled only for an earlier
    // time: each cancellation wakes a thread for nothing. A later time is waited for once the
    // wait pending has ended, and "at once" goes to the strand's queue without the reactor.
    void set_timer(long ms) {
        const std::uint64_t generation = ++timer_generation_;
        if (closed() || !timer_)
            return;
        timer_due_.reset();
        if (ms < 0)
            return;
        if (ms == 0) {
            asio::defer(strand_, [self = shared_from_this(), generation] {
                if (generation == self->timer_generation_)
                    self->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return;
        }
        timer_due_ = Clock::now() + std::chrono::milliseconds(ms);
        if (!timer_armed_ || timer_->expiry() > *timer_due_)
            arm_timer();
    }

    void arm_timer() {
        timer_->expires_at(*timer_due_);
        const std::uint64_t wait = ++timer_waits_;
        timer_armed_ = true;
        timer_->async_wait([self = shared_from_this(), wait](const error_code& ec) {
            if (ec || wait != self->timer_waits_ || self->closed() || !self->timer_)
                return;
            self->timer_armed_ = false;
            if (!self->timer_due_)
                return;
            if (Clock::now() < *self->timer_due_) {
                self->arm_timer();
                return;
            }
            self->timer_due_.reset();
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* engine, void*) {
        static_cast<Engine*>(engine)->watch(s, what);
        return 0;
    }
    static int on_timer(CURLM*, long ms, void* engine) {
        static_cast<Engine*>(engine)->set_timer(ms);
        return 0;
    }
    static curl_socket_t on_open(void* engine, curlsocktype, curl_sockaddr* address) {
        const curl_socket_t s =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        // A socket curl closed without asking us (its resolver's) may have had this number.
        if (s != CURL_SOCKET_BAD)
            static_cast<Engine*>(engine)->forget(s);
        return s;
    }
    static int on_close(void* engine, curl_socket_t s) {
        static_cast<Engine*>(engine)->forget(s);
        return ::close(s);
    }

    asio::strand<asio::io_context::executor_type> strand_;
    CURLM* multi_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    std::uint64_t timer_generation_ = 0;
    std::optional<Clock::time_point> timer_due_;  // when curl wants its timer, none: never
    bool timer_armed_ = false;                    // a wait is pending for timer_'s expiry
    std::uint64_t timer_waits_ = 0;               // the pending wait's number
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<Call>> calls_;
    std::mutex closing_;
    bool closed_ = false;
    std::string broken_ = "cannot start a transfer: libcurl multi handle unavailable";
    BodyBudget budget_{kBodyBytesInFlight};
    std::unordered_map<std::uint64_t, std::shared_ptr<Call>> looking_up_;
    std::uint64_t lookup_ids_ = 0;
    Resolver resolver_{kResolverThreads};
};

namespace {

// The engine of one io_context, closed when the context shuts down.
class EngineService : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit EngineService(asio::io_context& io)
        : asio::execution_context::service(io), engine_(std::make_shared<Engine>(io)) {}
    std::shared_ptr<Engine> engine() const { return engine_; }

  private:
    void shutdown() override { engine_->close(); }
    std::shared_ptr<Engine> engine_;
};

// A request whose caller goes away before its outcome arrived is dropped from the engine.
struct Pending {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Call> call;
    bool done = false;
    ~Pending() {
        if (!done)
            engine->drop(std::move(call));
    }
};

// The io_context behind an executor, or its strand.
asio::io_context* context_of(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    if (const auto* e = executor.target<Plain>())
        return &e->context();
    if (const auto* s = executor.target<asio::strand<Plain>>())
        return &s->get_inner_executor().context();
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
        return context_of(s->get_inner_executor());
    return nullptr;
}

}  // namespace

std::shared_ptr<Engine> engine_for(const asio::any_io_executor& executor) {
    asio::io_context* io = nullptr;
    if (runtime::Runtime* rt = runtime::Runtime::current(); rt && !rt->stopping()) {
        io = &rt->context();
    } else if (executor) {
        io = context_of(executor);
    }
    if (!io)
        return nullptr;
    return asio::use_service<EngineService>(*io).engine();
}

asio::awaitable<Result<Response>> run_request(std::shared_ptr<Engine> engine, ClientOptions options,
                                              Request request, Clock::time_point started) {
    auto call = std::make_shared<Call>();
    if (options.timeout)
        call->deadline = started + *options.timeout;
    call->options = std::move(options);
    call->request = std::move(request);
    const auto executor = co_await asio::this_coro::executor;
    runtime::Waiter waiter(executor);
    call->waker = waiter.waker();
    Pending pending{engine, call};
    engine->start(call);
    for (;;) {
        if (auto outcome = call->take()) {
            pending.done = true;
            co_return std::move(*outcome);
        }
        co_await waiter.wait();
    }
}

}  // namespace detail

}  // namespace platform::http
