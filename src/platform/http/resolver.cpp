#include "platform/http/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform::http {

struct Resolver::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;                   // names waiting for a thread
    std::map<std::string, std::vector<Done>> asked;  // every name queued or being looked up
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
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
    if (start) {
        // Detached: a look-up cannot be interrupted, and must not hold up a shutdown.
        std::thread([s = state_] { work(s); }).detach();
    } else {
        state_->wake.notify_one();
    }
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

void work(const std::shared_ptr<Resolver::State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        if (s->stopping)
            break;
        const std::string host = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        const std::vector<std::string> addresses = look_up(host);
        lock.lock();
        const auto it = s->asked.find(host);
        if (it == s->asked.end())
            continue;
        std::vector<Resolver::Done> waiting = std::move(it->second);
        s->asked.erase(it);
        lock.unlock();
        for (const auto& done : waiting)
            done(addresses);
        lock.lock();
    }
    --s->threads;
}

}  // namespace

}  // namespace platform::http
