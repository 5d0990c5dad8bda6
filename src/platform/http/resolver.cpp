#include "platform/http/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime/thread_start.hpp"

namespace platform::http {

namespace {
constexpr const char* kTarget = "platform::http";
}  // namespace

struct Resolver::State {
    mutable std::mutex mutex;
    std::condition_variable quiet;  // a thread left its callers' `done`
    LookUp look_up;
    std::size_t max_threads = 0;
    // Every name whose thread is still inside its look-up, with the callers that wait for it
    // (none when they all gave up).
    std::map<std::string, std::map<std::uint64_t, Done>> asked;
    std::uint64_t next_id = 0;
    std::size_t threads = 0;  // inside a look-up
    std::size_t calling = 0;  // running callers' `done`
    bool closed = false;
    bool refused = false;  // a thread start failed since the last one that went through
};

namespace {

std::vector<std::string> system_look_up(const std::string& host) {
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

void work(const std::shared_ptr<Resolver::State>& s, const std::string& host);

}  // namespace

Resolver::Ticket::Ticket(std::shared_ptr<State> state, std::string host, std::uint64_t id)
    : state_(std::move(state)), host_(std::move(host)), id_(id) {}

Resolver::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), host_(std::move(other.host_)), id_(other.id_) {}

Resolver::Ticket& Resolver::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        host_ = std::move(other.host_);
        id_ = other.id_;
    }
    return *this;
}

void Resolver::Ticket::cancel() noexcept {
    if (!state_)
        return;
    Done gone;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->asked.find(host_); it != state_->asked.end()) {
            if (const auto w = it->second.find(id_); w != it->second.end()) {
                gone = std::move(w->second);
                it->second.erase(w);
            }
        }
    }
    state_.reset();
}

Resolver::Resolver(std::size_t max_threads, LookUp look_up) : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads;
    state_->look_up = look_up ? std::move(look_up) : LookUp(system_look_up);
}

Resolver::~Resolver() {
    close();
}

void Resolver::close() {
    std::map<std::string, std::map<std::uint64_t, Done>> dropped;  // released outside the lock
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->asked);
    state_->quiet.wait(lock, [&] { return state_->calling == 0; });
}

std::optional<Resolver::Ticket> Resolver::resolve(const std::string& host, Done done) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed)
        return std::nullopt;
    const std::uint64_t id = ++state_->next_id;
    if (const auto it = state_->asked.find(host); it != state_->asked.end()) {
        it->second.emplace(id, std::move(done));  // answered with the look-up under way
        return Ticket(state_, host, id);
    }
    if (state_->threads >= state_->max_threads)
        return std::nullopt;
    auto& waiting = state_->asked[host];
    waiting.emplace(id, std::move(done));
    ++state_->threads;
    try {
        // Detached: a look-up cannot be interrupted, and must not hold up a shutdown.
        platform::runtime::start_thread([s = state_, host] { work(s, host); }).detach();
        state_->refused = false;
        return Ticket(state_, host, id);
    } catch (const std::system_error& e) {
        // No thread to be had: looked up here rather than refused, once said.
        if (!state_->refused)
            LOG_WARN(kTarget, "No thread for name look-ups ({}); looked up on the thread that asks",
                     e.what());
        state_->refused = true;
    }
    lock.unlock();
    work(state_, host);
    return Ticket(state_, host, id);
}

std::size_t Resolver::pending() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [host, waiting] : state_->asked)
        n += waiting.size();
    return n;
}

std::size_t Resolver::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

namespace {

void work(const std::shared_ptr<Resolver::State>& s, const std::string& host) {
    std::vector<std::string> addresses;
    try {
        addresses = s->look_up(host);
    } catch (const std::exception&) {
        addresses.clear();  // no memory: no addresses
    }
    std::map<std::uint64_t, Resolver::Done> waiting;
    {
        std::lock_guard lock(s->mutex);
        --s->threads;
        const auto it = s->asked.find(host);
        if (it == s->asked.end())
            return;  // closed
        waiting = std::move(it->second);
        s->asked.erase(it);
        if (waiting.empty())
            return;
        ++s->calling;
    }
    for (const auto& [id, done] : waiting)
        done(addresses);
    waiting.clear();
    std::lock_guard lock(s->mutex);
    --s->calling;
    s->quiet.notify_all();
}

}  // namespace

}  // namespace platform::http
