#include "platform/http/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime/thread_start.hpp"

namespace platform::http {

namespace {
constexpr const char* kTarget = "platform::http";
}

struct Resolver::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;                   // names waiting for a thread
    std::map<std::string, std::vector<Done>> asked;  // every name queued or being looked up
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    bool refused = false;  // a thread start failed since the last one that went through
};

namespace {

std::vector<std::string> look_up(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (raw && ::inet_ntop(a->ai_family, raw, text, sizeof text))
            out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

void work(const std::shared_ptr<Resolver::State>& s);
void answer_here(const std::shared_ptr<Resolver::State>& s);

}  // namespace

Resolver::Resolver() : state_(std::make_shared<State>()) {}

Resolver::~Resolver() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->asked.clear();
    }
    state_->wake.notify_all();
}

void Resolver::resolve(const std::string& host, Done done) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        auto [it, added] = state_->asked.try_emplace(host);
        it->second.push_back(std::move(done));
        if (!added)
            return;  // answered with the look-up under way
        state_->queue.push_back(host);
        if (state_->idle == 0 && state_->threads < kResolverThreads) {
            ++state_->threads;
            start = true;
        }
    }
    if (!start) {
        state_->wake.notify_one();
        return;
    }
    try {
        // Detached: a look-up cannot be interrupted, and must not hold up a shutdown.
        platform::runtime::start_thread([s = state_] { work(s); }).detach();
        std::lock_guard lock(state_->mutex);
        state_->refused = false;
        return;
    } catch (const std::system_error& e) {
        std::lock_guard lock(state_->mutex);
        --state_->threads;
        if (!state_->refused)
            LOG_WARN(kTarget, "No thread for name look-ups ({}); {}", e.what(),
                     state_->threads > 0 ? "they wait for the ones running"
                                         : "looked up on the thread that asks");
        state_->refused = true;
        if (state_->threads > 0) {
            state_->wake.notify_one();
            return;
        }
    }
    answer_here(state_);
}

std::size_t Resolver::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked.size();
}

std::size_t Resolver::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

namespace {

// One queued name looked up and answered; the lock is held again on return.
void answer_next(const std::shared_ptr<Resolver::State>& s, std::unique_lock<std::mutex>& lock) {
    const std::string host = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    const std::vector<std::string> addresses = look_up(host);
    lock.lock();
    const auto it = s->asked.find(host);
    if (it == s->asked.end())
        return;
    std::vector<Resolver::Done> waiting = std::move(it->second);
    s->asked.erase(it);
    lock.unlock();
    for (const auto& done : waiting)
        done(addresses);
    lock.lock();
}

// Without a thread of the resolver: what is queued, on the calling thread.
void answer_here(const std::shared_ptr<Resolver::State>& s) {
    std::unique_lock lock(s->mutex);
    while (!s->stopping && !s->queue.empty() && s->threads == 0)
        answer_next(s, lock);
}

void work(const std::shared_ptr<Resolver::State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        if (s->stopping)
            break;
        answer_next(s, lock);
    }
    --s->threads;
}

}  // namespace

}  // namespace platform::http
