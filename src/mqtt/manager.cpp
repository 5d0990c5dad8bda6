#include "mqtt/manager.hpp"

#include <MQTTAsync.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "mqtt/completion.hpp"
#include "mqtt/trace.hpp"
#include "platform/error.hpp"
#include "platform/json/secrets.hpp"
#include "platform/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/waker.hpp"

namespace mqtt::manager {

namespace {

constexpr const char* kTarget = "mqtt::manager";
// Messages kept before the stream is taken.
constexpr std::size_t kPendingLimit = kStreamCapacity;
// Longest time the library's receiving thread waits for room in a full stream. It runs the
// keep-alive between deliveries, so it must come back well within the keep-alive period.
constexpr std::chrono::milliseconds kHoldSlice{500};
// Unsubscribing from a filter nobody subscribes makes the broker answer at once; the answer makes
// the library's receiving thread offer a message it holds back (it retries only when a packet
// arrives).
constexpr const char* kNudgeFilter = "$qelvor/nudge";
// A full stream after this long without one starts a new burst, which warns once.
constexpr std::chrono::seconds kBurstGap{2};
// Before a connect request the library ignored (another one waited at the head of its queue) is
// made again.
constexpr std::chrono::milliseconds kRequeuePause{10};

using completion::Handoff;
using completion::Outcome;
using error::LibraryError;
using error::MqttError;

// What the library's callbacks reach, found through a key so that a callback racing with the
// client's destruction finds nothing instead of freed memory.
struct Slots {
    MQTTAsync handle = nullptr;

    // Held shared by a callback that calls into the library, exclusively while destroying it.
    std::shared_mutex alive;
    bool dead = false;  // written under `alive` held exclusively

    // The callback slots.
    std::mutex mutex;
    std::deque<ReceivedItem> pending;  // until the stream is taken
    std::optional<platform::runtime::Sender<ReceivedItem>> stream;
    bool resubscribe = false;

    // Between a lost connection and the next successful one: the library may have a connect
    // attempt of its own in flight.
    std::atomic<bool> reconnecting{false};
    std::vector<std::string> filters;
    std::vector<int> qos;

    // The renewal of the subscriptions after each later connection runs as a task of ours,
    // told of connections and their ends through its waker. Under `mutex`.
    std::uint64_t connections = 0;  // successful connections so far
    bool up = false;                // from a successful connection to its end
    platform::runtime::Waker renewal_waker;
    platform::runtime::TaskHandle renewal;

    void wake_renewal() {
        platform::runtime::Waker w;
        {
            std::lock_guard lock(mutex);
            w = renewal_waker;
        }
        w.wake();
    }

    // Back-pressure. The library offers received messages one at a time from its receiving
    // thread, holding its own lock; a message refused there stays queued in the library and is
    // offered again. While the stream is full the offer waits for room, but gives up at once
    // while one of our threads calls into the library or waits for a request's outcome (which
    // the receiving thread must read), so neither waits on the other.
    std::atomic<int> callers{0};
    std::atomic<bool> holding{false};      // the library holds a refused message
    std::atomic<std::uint64_t> offers{0};  // messages offered by the library so far
    std::atomic<bool> nudging{false};      // a nudge request is outstanding
    // When the stream was last found full (steady clock ticks; 0: never).
    std::atomic<std::chrono::steady_clock::rep> last_full{0};

    // Wakes an offer that waits for room, so it sees a new caller.
    void wake_offer() {
        std::optional<platform::runtime::Sender<ReceivedItem>> s;
        {
            std::lock_guard lock(mutex);
            s = stream;
        }
        if (s)
            s->wake_senders();
    }
};

// Held while one of our threads calls into the library or waits for a request's outcome.
class LibraryCall {
  public:
    explicit LibraryCall(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {
        if (slots_) {
            ++slots_->callers;
            slots_->wake_offer();
        }
    }
    ~LibraryCall() {
        if (slots_)
            --slots_->callers;
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

  private:
    std::shared_ptr<Slots> slots_;
};

template <typename T>
class Registry {
  public:
    std::uint64_t add(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        const std::uint64_t key = ++next_;
        items_.emplace(key, std::move(value));
        return key;
    }
    std::shared_ptr<T> find(void* context) {
        std::lock_guard lock(mutex_);
        auto it = items_.find(reinterpret_cast<std::uintptr_t>(context));
        return it == items_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> take(std::uint64_t key) {
        std::lock_guard lock(mutex_);
        auto it = items_.find(key);
        if (it == items_.end())
            return nullptr;
        auto value = std::move(it->second);
        items_.erase(it);
        return value;
    }
    template <typename Pred>
    std::vector<std::shared_ptr<T>> take_if(Pred pred) {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end();) {
            if (pred(*it->second)) {
                out.push_back(std::move(it->second));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<T>> items_;
};

// Never destroyed: the library's threads may call back while the process exits.
Registry<Slots>& clients() {
    static auto* r = new Registry<Slots>;
    return *r;
}

// Outstanding requests, each with the client it belongs to.
struct Request {
    std::uint64_t client;
    std::shared_ptr<Handoff> handoff;
    std::shared_ptr<LibraryCall> call;  // until the outcome arrives
    bool connect = false;
    // A subscription request: how many filters it names, and where the success callback puts
    // the QoS the broker granted each.
    std::size_t subscriptions = 0;
    std::shared_ptr<std::vector<int>> granted;
};
Registry<Request>& requests() {
    static auto* r = new Registry<Request>;
    return *r;
}

void* as_context(std::uint64_t key) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
}

std::shared_ptr<Request> take_request(void* context) {
    return requests().take(reinterpret_cast<std::uintptr_t>(context));
}

void on_request_success(void* context, MQTTAsync_successData*) {
    if (auto r = take_request(context))
        r->handoff->complete(Outcome{});
}

// The broker's SUBACK: the granted QoS list is copied out for our side to check; the library's
// data is gone once the callback returns.
void on_subscribe_success(void* context, MQTTAsync_successData* data) {
    auto r = take_request(context);
    if (!r)
        return;
    if (data && r->granted) {
        if (r->subscriptions == 1)
            r->granted->push_back(data->alt.qos);
        else if (data->alt.qosList)
            r->granted->assign(data->alt.qosList, data->alt.qosList + r->subscriptions);
    }
    r->handoff->complete(Outcome{});
}

std::mutex& rewording_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<std::string(std::string)>& rewording() {
    static auto* r = new std::function<std::string(std::string)>;
    return *r;
}

LibraryError failure_error(const MQTTAsync_failureData* data) {
    if (!data)
        return LibraryError::from_code(MQTTASYNC_FAILURE);
    std::lock_guard lock(rewording_mutex());
    if (!rewording() || !data->message)
        return LibraryError::from_failure(data->code, data->message);
    return LibraryError::from_failure(data->code, rewording()(data->message).c_str());
}

void on_request_failure(void* context, MQTTAsync_failureData* data) {
    if (auto r = take_request(context)) {
        LibraryError e = failure_error(data);
        r->handoff->complete(std::unexpected(std::move(e)));
    }
}

// A pending request: its handoff and the key that the library's callbacks carry; for a
// subscription also the QoS granted each filter, filled in before the handoff completes.
struct Pending {
    std::shared_ptr<Handoff> handoff;
    std::uint64_t key = 0;
    std::shared_ptr<std::vector<int>> granted;
};

Pending new_request(std::uint64_t client, bool connect = false, std::size_t subscriptions = 0) {
    auto handoff = Handoff::create();
    auto call = std::make_shared<LibraryCall>(clients().find(as_context(client)));
    auto granted = subscriptions > 0 ? std::make_shared<std::vector<int>>() : nullptr;
    const std::uint64_t key = requests().add(std::make_shared<Request>(
        Request{client, handoff, std::move(call), connect, subscriptions, granted}));
    return {std::move(handoff), key, std::move(granted)};
}

MQTTAsync_responseOptions response_options(const Pending& p) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = p.granted ? on_subscribe_success : on_request_success;
    r.onFailure = on_request_failure;
    r.context = as_context(p.key);
    return r;
}

// Hands a connection-end marker to the stream (or keeps it until the stream is taken); never
// waits.
void push_item(Slots& slots, ReceivedItem item) {
    enum { ok, full, closed } result = ok;
    {
        std::lock_guard lock(slots.mutex);
        if (slots.stream) {
            auto r = slots.stream->try_send(std::move(item));
            if (!r)
                result = r.error() == platform::runtime::TrySendError::full ? full : closed;
        } else if (slots.pending.size() < kPendingLimit) {
            slots.pending.push_back(std::move(item));
        } else {
            result = full;
        }
    }
    if (result == full)
        LOG_WARN(kTarget, "Input stream full. Connection-end marker dropped");
    if (result == closed)
        LOG_ERROR(kTarget, "Stream error: {}", "Closed(..)");
}

void warn_once_per_burst(Slots& slots) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto before = std::chrono::steady_clock::duration(slots.last_full.exchange(now.count()));
    if (before.count() == 0 || now - before >= kBurstGap)
        LOG_WARN(kTarget, "Input stream full. Holding back messages until there is room");
}

// Offers one received message to the stream. False: it did not fit; the library keeps it and
// offers it again later.
bool offer_message(Slots& slots, ReceivedItem& item) {
    std::optional<platform::runtime::Sender<ReceivedItem>> stream;
    {
        std::lock_guard lock(slots.mutex);
        if (!slots.stream) {
            if (slots.pending.size() >= kPendingLimit)
                return false;
            slots.pending.push_back(std::move(item));
            return true;
        }
        stream = slots.stream;
    }
    auto sent = stream->send_waiting(item, kHoldSlice, [&] { return slots.callers.load() == 0; });
    if (!sent) {
        if (sent.error() == platform::runtime::TrySendError::full) {
            warn_once_per_burst(slots);
            return false;
        }
        LOG_ERROR(kTarget, "Stream error: {}", "Closed(..)");
        return true;  // nobody reads any more
    }
    if (sent->waited)
        warn_once_per_burst(slots);
    return true;
}

int on_message_arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    if (auto slots = clients().find(context)) {
        ++slots->offers;
        ReceivedMessage m;
        m.topic = topic_len > 0 ? std::string(topic, static_cast<std::size_t>(topic_len))
                                : std::string(topic ? topic : "");
        if (message->payload && message->payloadlen > 0) {
            m.payload = platform::Bytes::copy_from(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(message->payload),
                                              static_cast<std::size_t>(message->payloadlen)));
        }
        m.qos = message->qos;
        m.retained = message->retained != 0;
        ReceivedItem item(std::move(m));
        if (!offer_message(*slots, item)) {
            slots->holding = true;
            return 0;  // kept by the library, offered again once a packet arrives
        }
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

struct Nudge {
    std::shared_ptr<Slots> slots;
    std::uint64_t offers_before;
};
Registry<Nudge>& nudges() {
    static auto* r = new Registry<Nudge>;
    return *r;
}

// The broker's answer to a nudge is read after the library has offered what it holds, if
// anything: no offer since the nudge means the library holds nothing any more.
void on_nudge_done(void* context) {
    auto n = nudges().take(reinterpret_cast<std::uintptr_t>(context));
    if (!n)
        return;
    if (n->slots->offers.load() == n->offers_before)
        n->slots->holding = false;
    n->slots->nudging = false;
}
void on_nudge_success(void* context, MQTTAsync_successData*) {
    on_nudge_done(context);
}
void on_nudge_failure(void* context, MQTTAsync_failureData*) {
    auto n = nudges().take(reinterpret_cast<std::uintptr_t>(context));
    if (n)
        n->slots->nudging = false;
}

// Runs on the reading task after it took an item: with room in the stream again, get the
// library to offer a message it holds back even when no other packet is on its way.
void nudge(const std::shared_ptr<Slots>& slots) {
    if (!slots->holding.load() || slots->nudging.exchange(true))
        return;
    LibraryCall call(slots);
    std::shared_lock alive(slots->alive);
    if (slots->dead) {
        slots->nudging = false;
        return;
    }
    const std::uint64_t key =
        nudges().add(std::make_shared<Nudge>(Nudge{slots, slots->offers.load()}));
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = on_nudge_success;
    options.onFailure = on_nudge_failure;
    options.context = as_context(key);
    if (MQTTAsync_unsubscribe(slots->handle, kNudgeFilter, &options) != MQTTASYNC_SUCCESS) {
        nudges().take(key);
        slots->nudging = false;
    }
}

// The connection ended (lost, ended by the broker or by us): a renewal in progress stops.
void connection_ended(Slots& slots) {
    {
        std::lock_guard lock(slots.mutex);
        slots.up = false;
    }
    slots.wake_renewal();
}

void on_connection_lost(void* context, char*) {
    if (auto slots = clients().find(context)) {
        slots->reconnecting = true;
        connection_ended(*slots);
        push_item(*slots, std::nullopt);
    }
}

void on_disconnected(void* context, MQTTProperties*, enum MQTTReasonCodes) {
    if (auto slots = clients().find(context)) {
        connection_ended(*slots);
        push_item(*slots, std::nullopt);
    }
}

void on_connected(void* context, char*) {
    auto slots = clients().find(context);
    if (!slots)
        return;
    slots->reconnecting = false;
    // The library answers a connect request only when it starts an attempt or joins one in
    // flight; one it takes up while connected gets no answer at all. Those still waiting now
    // are answered by this connection.
    const auto key = reinterpret_cast<std::uintptr_t>(context);
    for (auto& r :
         requests().take_if([key](const Request& r) { return r.connect && r.client == key; }))
        r->handoff->complete(Outcome{});
    bool renew = false;
    {
        std::lock_guard lock(slots->mutex);
        ++slots->connections;
        slots->up = true;
        renew = slots->resubscribe;
    }
    if (renew)
        LOG_INFO(kTarget, "Reconnected to broker, resubscribing ...");
    // The renewal task subscribes: nothing here calls into the library.
    slots->wake_renewal();
}

// The broker refused the user name or password (CONNACK 4 or 5).
bool refused_credentials(const MqttError& e) {
    const auto& source = e.library_error();
    return source && (source->code == 4 || source->code == 5);
}

// A connect request that meets an attempt in flight has the library cut that attempt short one,
// two or three whole seconds after the request, whatever the time-outs; a refused connection
// fails within a fifth of a second. Both come as MQTTASYNC_FAILURE, and the attempt cannot be
// ended first: a disconnect while not connected returns MQTTASYNC_DISCONNECTED and leaves it
// going. So the time taken tells them apart, with room on both sides.
constexpr std::chrono::milliseconds kShortestCut{500};

// The library failed the request made at `made` as it cuts an attempt short: not sooner than
// such a cut comes, and before the time-out counted from `started` has run out, so not the
// request's own time-out either.
bool cut_short(const MqttError& e, std::chrono::steady_clock::time_point started,
               std::chrono::steady_clock::time_point made, std::chrono::seconds timeout) {
    const auto& source = e.library_error();
    const auto now = std::chrono::steady_clock::now();
    return source && source->code == MQTTASYNC_FAILURE && now - made >= kShortestCut &&
           now - started < timeout;
}

}  // namespace

namespace detail {

void reword_library_failures(std::function<std::string(std::string)> reword) {
    std::lock_guard lock(rewording_mutex());
    rewording() = std::move(reword);
}

class Client {
  public:
    Client(std::uint64_t key, std::shared_ptr<Slots> slots) : key_(key), slots_(std::move(slots)) {}
    ~Client() {
        clients().take(key_);
        LibraryCall call(slots_);
        {
            std::unique_lock alive(slots_->alive);
            slots_->dead = true;
        }
        MQTTAsync_destroy(&slots_->handle);
        const Slots* mine = slots_.get();
        // Its nudges go unserved: there is no client left to nudge.
        (void)nudges().take_if([mine](const Nudge& n) { return n.slots.get() == mine; });
        trace::forget_secret(key_);
        // Requests the library dropped without an outcome; nobody waits for them any more.
        const std::uint64_t key = key_;
        for (auto& r : requests().take_if([key](const Request& r) { return r.client == key; }))
            r->handoff->complete(
                std::unexpected(LibraryError::from_code(MQTTASYNC_OPERATION_INCOMPLETE)));
        // The renewal task ends once it sees the client gone.
        slots_->wake_renewal();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    MQTTAsync handle() const { return slots_->handle; }
    std::uint64_t key() const { return key_; }
    Slots& slots() const { return *slots_; }
    const std::shared_ptr<Slots>& shared_slots() const { return slots_; }

  private:
    std::uint64_t key_;
    std::shared_ptr<Slots> slots_;
};

std::vector<MqttError> refused_subscriptions(std::span<const std::string> filters,
                                             std::span<const int> granted) {
    std::vector<MqttError> out;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i >= granted.size()) {
            out.push_back(MqttError::subscribe(
                filters[i], LibraryError{MQTTASYNC_FAILURE, "no granted QoS in the answer"}));
            continue;
        }
        const int g = granted[i];
        if (g >= 0 && g <= 2)
            continue;
        out.push_back(
            MqttError::subscribe(filters[i], g == 0x80 ? LibraryError::from_code(g)
                                                       : LibraryError{g, "invalid granted QoS"}));
    }
    return out;
}

}  // namespace detail

namespace {

// The reconnect's own backoff: its first wait, doubled after each failure up to the longest.
struct Backoff {
    std::chrono::seconds first;
    std::chrono::seconds longest;
};

// What the renewal task reads of the session at once.
struct Session {
    std::uint64_t connection = 0;
    bool up = false;
    std::vector<std::string> filters;
    std::vector<int> qos;
};

Session session_of(Slots& slots) {
    std::lock_guard lock(slots.mutex);
    return {slots.connections, slots.up, slots.filters, slots.qos};
}

bool still_on(Slots& slots, std::uint64_t connection) {
    std::lock_guard lock(slots.mutex);
    return slots.up && slots.connections == connection;
}

bool dropped_with_the_connection(const MqttError& e) {
    const auto& source = e.library_error();
    return source && (source->code == MQTTASYNC_OPERATION_INCOMPLETE ||
                      source->code == MQTTASYNC_DISCONNECTED);
}

// Every filter failed with the same library error.
std::vector<MqttError> all_failed(const std::vector<std::string>& filters, const LibraryError& e) {
    std::vector<MqttError> out;
    for (const auto& f : filters)
        out.push_back(MqttError::subscribe(f, e));
    return out;
}

// One SUBSCRIBE of the session's filters on its connection. The failures, one per filter: the
// call refused, the request failed or the broker refused the filter in its SUBACK. The client is
// held only for the call, not while the answer is awaited.
asio::awaitable<std::vector<MqttError>> subscribe_once(const std::weak_ptr<detail::Client>& weak,
                                                       Session& session) {
    Pending request;
    {
        auto client = weak.lock();
        if (!client)
            co_return std::vector<MqttError>{};
        std::vector<char*> names;
        for (auto& f : session.filters)
            names.push_back(f.data());
        request = new_request(client->key(), false, names.size());
        MQTTAsync_responseOptions options = response_options(request);
        LibraryCall call(client->shared_slots());
        const int rc = MQTTAsync_subscribeMany(client->handle(), static_cast<int>(names.size()),
                                               names.data(), session.qos.data(), &options);
        if (rc != MQTTASYNC_SUCCESS) {
            requests().take(request.key);
            co_return all_failed(session.filters, LibraryError::from_code(rc));
        }
    }
    auto outcome = co_await request.handoff->wait();
    if (!outcome)
        co_return all_failed(session.filters, outcome.error());
    co_return detail::refused_subscriptions(session.filters, *request.granted);
}

// Subscribes the session's filters on its connection until the broker grants them all, waiting
// the backoff between attempts; gives up when the connection ends or the client goes.
asio::awaitable<void> renew_on(const std::weak_ptr<detail::Client>& weak, Slots& slots,
                               Session& session, Backoff backoff,
                               platform::runtime::Waiter& waiter) {
    auto delay = backoff.first;
    for (int failed = 0;; ++failed) {
        const std::vector<MqttError> failures = co_await subscribe_once(weak, session);
        if (weak.expired())
            co_return;
        if (failures.empty()) {
            if (failed > 0)
                LOG_INFO(kTarget, "Resubscribed after {} failed attempts", failed);
            co_return;
        }
        // The library discards a request when the connection drops, at times before it tells
        // of the loss.
        const bool on = still_on(slots, session.connection);
        for (const auto& e : failures) {
            if (on && !dropped_with_the_connection(e))
                LOG_ERROR(kTarget, "Re-subscription failed: {}; retrying in {}s", e.display(),
                          delay.count());
            else
                LOG_ERROR(kTarget, "Re-subscription failed: {}; the connection ended", e.display());
        }
        if (!on)
            co_return;
        const auto until = platform::runtime::steady_clock().now() + delay;
        while (platform::runtime::steady_clock().now() < until && !weak.expired() &&
               still_on(slots, session.connection))
            co_await waiter.wait(platform::runtime::steady_clock(), until);
        if (weak.expired() || !still_on(slots, session.connection))
            co_return;
        delay = std::min(delay * 2, backoff.longest);
    }
}

// Runs while the client lives: renews the subscriptions on each connection after `renewed`.
asio::awaitable<void> renew_subscriptions(std::weak_ptr<detail::Client> weak,
                                          std::shared_ptr<Slots> slots, std::uint64_t renewed,
                                          Backoff backoff) {
    platform::runtime::Waiter waiter(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(slots->mutex);
        slots->renewal_waker = waiter.waker();
    }
    for (;;) {
        if (weak.expired())
            co_return;
        Session session = session_of(*slots);
        if (!session.up || session.connection == renewed) {
            co_await waiter.wait();
            continue;
        }
        renewed = session.connection;
        // Lists of different lengths subscribe nothing.
        if (session.filters.empty() || session.filters.size() != session.qos.size() ||
            session.filters.size() > static_cast<std::size_t>(INT_MAX))
            continue;
        co_await renew_on(weak, *slots, session, backoff, waiter);
    }
}

}  // namespace

bool MqttClientHandle::is_connected() const {
    if (!client_)
        return false;
    LibraryCall call(client_->shared_slots());
    return MQTTAsync_isConnected(client_->handle()) != 0;
}

asio::awaitable<platform::Expected<void, LibraryError>> MqttClientHandle::send(
    std::string topic, platform::Bytes payload, int qos, bool retained) const {
    auto client = client_;  // kept alive across the wait
    if (!client)
        co_return std::unexpected(LibraryError::from_code(MQTTASYNC_DISCONNECTED));
    if (payload.size() > static_cast<std::size_t>(INT_MAX))
        co_return std::unexpected(LibraryError{MQTTASYNC_FAILURE, "payload too large"});
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<std::uint8_t*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    Pending request = new_request(client->key());
    MQTTAsync_responseOptions options = response_options(request);
    LibraryCall call(client->shared_slots());
    const int rc = MQTTAsync_sendMessage(client->handle(), topic.c_str(), &message, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        requests().take(request.key);
        co_return std::unexpected(LibraryError::from_code(rc));
    }
    co_return co_await request.handoff->wait();
}

error::Result<MqttConnectionManager> MqttConnectionManager::create(config::MqttConfig config) {
    trace::install_once();
    MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
    options.sendWhileDisconnected = 0;
    options.maxBufferedMessages = 100;
    options.MQTTVersion = MQTTVERSION_5;  // any protocol version may be chosen at connect
    options.allowDisconnectedSendAtAnyTime = 0;
    options.deleteOldestMessages = 0;
    options.restoreMessages = 1;
    options.persistQoS0 = 1;
    auto slots = std::make_shared<Slots>();
    int rc = MQTTAsync_createWithOptions(&slots->handle, config.broker_uri.c_str(),
                                         config.client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                         nullptr, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        return std::unexpected(MqttError::client(LibraryError::from_code(rc)));
    }
    const std::uint64_t key = clients().add(slots);
    auto client = std::make_shared<detail::Client>(key, slots);
    // Set before any connection exists: the library delivers messages that arrive while no
    // callback is set one packet late for the rest of the run.
    void* context = as_context(key);
    rc = MQTTAsync_setMessageArrivedCallback(slots->handle, context, on_message_arrived);
    if (rc == MQTTASYNC_SUCCESS)
        rc = MQTTAsync_setConnectionLostCallback(slots->handle, context, on_connection_lost);
    if (rc == MQTTASYNC_SUCCESS)
        rc = MQTTAsync_setDisconnected(slots->handle, context, on_disconnected);
    if (rc == MQTTASYNC_SUCCESS)
        rc = MQTTAsync_setConnected(slots->handle, context, on_connected);
    if (rc != MQTTASYNC_SUCCESS) {
        return std::unexpected(MqttError::client(LibraryError::from_code(rc)));
    }
    return MqttConnectionManager(std::move(config), MqttClientHandle(std::move(client)));
}

MqttConnectionManager& MqttConnectionManager::operator=(MqttConnectionManager&& other) noexcept {
    if (this != &other) {
        release();
        config_ = std::move(other.config_);
        handle_ = std::move(other.handle_);
    }
    return *this;
}

MqttConnectionManager::~MqttConnectionManager() {
    release();
}

void MqttConnectionManager::release() {
    if (!handle_.client_)
        return;
    if (handle_.is_connected()) {
        LOG_WARN(kTarget, "MqttConnectionManager dropped while still connected");
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        options.timeout = 0;
        LibraryCall call(handle_.client_->shared_slots());
        MQTTAsync_disconnect(handle_.client_->handle(), &options);
    }
    handle_ = MqttClientHandle();
}

asio::awaitable<error::Result<>> MqttConnectionManager::connect() {
    auto client = handle_.client_;
    const bool was_reconnecting = client->slots().reconnecting.load();
    const std::chrono::seconds timeout(config::whole_seconds_at_least_one(config_.connect_timeout));
    const auto started = std::chrono::steady_clock::now();
    auto made = started;
    auto r = co_await connect_once(made);
    // An automatic reconnection attempt that was in flight reports its own outcome as that of
    // this request: the old password refused, while the new one may be good. And a request that
    // meets an attempt in flight (the library's own, or one of ours still queued when such a
    // refusal came) may have the library cut that attempt short: a time-out, long before the
    // request's own could come. Only these can differ from what the current settings get, so
    // only then is the request made again (after a refusal once, after a cut within the connect
    // time-out); any other failure (no broker, no route, a time-out of its own) would repeat.
    // Both are told by the return code and the time taken, never by the library's wording.
    for (bool first = true; !r && was_reconnecting; first = false) {
        const bool refused = first && refused_credentials(r.error());
        if (!refused && !cut_short(r.error(), started, made, timeout))
            break;
        r = co_await connect_once(made);
    }
    co_return r;
}

asio::awaitable<error::Result<>> MqttConnectionManager::connect_once(
    std::chrono::steady_clock::time_point& made) {
    auto client = handle_.client_;
    const config::MqttConfig cfg = config_;  // read afresh at each connect
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.MQTTVersion = MQTTVERSION_DEFAULT;
    options.maxInflight = 65535;
    options.keepAliveInterval = config::whole_seconds_at_least_one(cfg.keep_alive);
    options.connectTimeout = config::whole_seconds_at_least_one(cfg.connect_timeout);
    options.cleansession = cfg.clean_session ? 1 : 0;
    options.cleanstart = 0;
    options.automaticReconnect = 1;
    options.minRetryInterval = config::whole_seconds_at_least_one(cfg.min_retry_interval);
    options.maxRetryInterval = config::whole_seconds_at_least_one(cfg.max_retry_interval);
    if (cfg.username && cfg.password) {
        options.username = cfg.username->c_str();
        options.password = cfg.password->c_str();
        trace::remember_secret(client->key(), *cfg.password);
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (cfg.use_tls) {
        // The TLS library's default locations (SSL_CERT_FILE and SSL_CERT_DIR honoured); the
        // broker's chain must verify and its certificate must match the URI's host.
        ssl.trustStore = nullptr;
        ssl.CApath = nullptr;
        ssl.disableDefaultTrustStore = 0;
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.sslVersion = MQTT_SSL_VERSION_DEFAULT;
        options.ssl = &ssl;
    }
    LOG_INFO(kTarget, "Connecting to MQTT broker at {} ...",
             platform::json::secrets::mask_url(cfg.broker_uri));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.connectTimeout);
    for (bool again = false;; again = true) {
        if (again) {
            // A connect request still waits at the head of the library's queue: the library's
            // own, or an earlier one of ours whose outcome the library's own attempt took. The
            // library takes it up at once; this request, made again then, joins its attempt.
            co_await platform::runtime::sleep(kRequeuePause);
        }
        Pending request = new_request(client->key(), true);
        // Connected by now (the request waiting in the library, or the library's own attempt):
        // a request made while connected is never answered.
        if (handle_.is_connected()) {
            requests().take(request.key);
            break;
        }
        options.onSuccess = on_request_success;
        options.onFailure = on_request_failure;
        options.context = as_context(request.key);
        LibraryCall call(client->shared_slots());
        made = std::chrono::steady_clock::now();
        const int rc = MQTTAsync_connect(client->handle(), &options);
        if (rc == MQTTASYNC_SUCCESS) {
            auto outcome = co_await request.handoff->wait();
            if (!outcome)
                co_return std::unexpected(MqttError::client(std::move(outcome.error())));
            break;
        }
        requests().take(request.key);
        if (rc != MQTTASYNC_COMMAND_IGNORED || std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(MqttError::client(LibraryError::from_code(rc)));
    }
    LOG_INFO(kTarget, "Connected to MQTT broker");
    co_return error::Result<>{};
}

asio::awaitable<error::Result<>> MqttConnectionManager::subscribe(std::string filter, int qos) {
    auto client = handle_.client_;
    if (!handle_.is_connected())
        co_return std::unexpected(MqttError::not_connected());
    LOG_INFO(kTarget, "Subscribing to topic: {}", filter);
    Pending request = new_request(client->key(), false, 1);
    MQTTAsync_responseOptions options = response_options(request);
    LibraryCall call(client->shared_slots());
    const int rc = MQTTAsync_subscribe(client->handle(), filter.c_str(), qos, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        requests().take(request.key);
        co_return std::unexpected(
            MqttError::subscribe(std::move(filter), LibraryError::from_code(rc)));
    }
    auto outcome = co_await request.handoff->wait();
    if (!outcome)
        co_return std::unexpected(
            MqttError::subscribe(std::move(filter), std::move(outcome.error())));
    const std::string filters[] = {filter};
    auto refused = detail::refused_subscriptions(filters, *request.granted);
    if (!refused.empty())
        co_return std::unexpected(std::move(refused.front()));
    co_return error::Result<>{};
}

void MqttConnectionManager::on_reconnect(std::vector<std::string> filters, std::vector<int> qos) {
    const std::shared_ptr<Slots>& shared = handle_.client_->shared_slots();
    std::uint64_t renewed = 0;
    {
        std::lock_guard lock(shared->mutex);
        shared->filters = std::move(filters);
        shared->qos = std::move(qos);
        shared->resubscribe = true;
        if (!shared->renewal.finished())
            return;
        renewed = shared->connections;  // the caller subscribed this one itself
    }
    const Backoff backoff{
        std::chrono::seconds(config::whole_seconds_at_least_one(config_.min_retry_interval)),
        std::chrono::seconds(config::whole_seconds_at_least_one(config_.max_retry_interval))};
    auto task = platform::runtime::spawn(renew_subscriptions(
        std::weak_ptr<detail::Client>(handle_.client_), shared, renewed, backoff));
    std::lock_guard lock(shared->mutex);
    shared->renewal = std::move(task);
}

MessageStream MqttConnectionManager::take_stream(std::size_t capacity) {
    auto [sender, receiver] = platform::runtime::channel<ReceivedItem>(capacity);
    const std::shared_ptr<Slots>& shared = handle_.client_->shared_slots();
    Slots& slots = *shared;
    sender.on_take([weak = std::weak_ptr<Slots>(shared)] {
        if (auto s = weak.lock())
            nudge(s);
    });
    std::size_t dropped = 0;
    {
        std::lock_guard lock(slots.mutex);
        while (!slots.pending.empty()) {
            if (!sender.try_send(std::move(slots.pending.front())))
                ++dropped;
            slots.pending.pop_front();
        }
        slots.stream = std::move(sender);
    }
    for (std::size_t i = 0; i < dropped; ++i)
        LOG_WARN(kTarget, "Input stream full. Losing messages");
    // Messages the library held back while nobody read come now.
    nudge(shared);
    return std::move(receiver);
}

bool MqttConnectionManager::is_connected() const {
    return handle_.is_connected();
}

asio::awaitable<error::Result<>> MqttConnectionManager::publish(std::string topic,
                                                                platform::Bytes payload, int qos,
                                                                bool retained) {
    if (!handle_.is_connected())
        co_return std::unexpected(MqttError::not_connected());
    auto r = co_await handle_.send(std::move(topic), std::move(payload), qos, retained);
    if (!r)
        co_return std::unexpected(MqttError::publish(std::move(r.error())));
    co_return error::Result<>{};
}

void MqttConnectionManager::set_credentials(std::string username, std::string password) {
    config_.username = std::move(username);
    config_.password = std::move(password);
}

asio::awaitable<error::Result<>> MqttConnectionManager::reconnect() {
    // Whether the old session ended cleanly does not change what is asked next: the connect's
    // outcome is the reconnect's.
    const auto disconnected = co_await disconnect();
    disconnected.discard();
    co_return co_await connect();
}

asio::awaitable<error::Result<>> MqttConnectionManager::disconnect() {
    auto client = handle_.client_;
    if (!handle_.is_connected())
        co_return error::Result<>{};
    LOG_INFO(kTarget, "Disconnecting from MQTT broker ...");
    Pending request = new_request(client->key());
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 5000;
    options.onSuccess = on_request_success;
    options.onFailure = on_request_failure;
    options.context = as_context(request.key);
    LibraryCall call(client->shared_slots());
    const int rc = MQTTAsync_disconnect(client->handle(), &options);
    if (rc != MQTTASYNC_SUCCESS) {
        requests().take(request.key);
        co_return std::unexpected(MqttError::client(LibraryError::from_code(rc)));
    }
    connection_ended(client->slots());
    push_item(client->slots(), std::nullopt);
    auto outcome = co_await request.handoff->wait();
    if (!outcome)
        co_return std::unexpected(MqttError::client(std::move(outcome.error())));
    LOG_INFO(kTarget, "Disconnected");
    co_return error::Result<>{};
}

}  // namespace mqtt::manager
