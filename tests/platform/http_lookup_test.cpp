// Name look-ups of the HTTP engine against the end of the runtime that asked for them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/async.hpp"
#include "platform/http/client.hpp"
#include "platform/http/resolver.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace lookup_test {

namespace http = platform::http;

// A loopback port that refuses connections: bound, never listening, for the test's life.
class RefusingPort {
  public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    unsigned port() const { return port_; }

  private:
    int fd_;
    unsigned port_ = 0;
};

// The calling thread, and every thread it starts from now on, on one core of those allowed;
// the threads' old set comes back at the end.
class OneCore {
  public:
    OneCore() {
        CPU_ZERO(&old_);
        if (::sched_getaffinity(0, sizeof old_, &old_) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &old_))
                continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
            return;
        }
    }
    ~OneCore() {
        if (pinned_)
            (void)::sched_setaffinity(0, sizeof old_, &old_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t old_;
    bool pinned_ = false;
};

// A look-up whose answer comes as its runtime ends: the resolver's thread, not one of the
// runtime's, then holds the last of what the request left, and the runtime's services are
// gone. One core makes the thread that hands the answer on lose the processor right after it,
// so the request's end and the runtime's shutdown run before the thread lets go.
TEST(HttpLookup, AnswerRacingTheRuntimesEndOnOneCore) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0u);
    // localhost comes from the hosts file: a look-up of a few microseconds, and no traffic.
    const std::string url = "http://localhost:" + std::to_string(refusing.port()) + "/x";
    auto client = http::Client::build({.timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(client);
    OneCore one;
    ASSERT_TRUE(one.pinned());
    for (int round = 0; round < 2000; ++round) {
        platform::runtime::Runtime runtime({.worker_threads = 1});
        auto request = http::Request::get(url);
        const auto res = runtime.block_on(http::send(*client, std::move(request)));
        ASSERT_FALSE(res) << "round " << round;
        EXPECT_EQ(res.error().display(),
                  "error sending request for url (" + url + "): connection failed")
            << "round " << round;
    }
}

// A look-up function that blocks each name until the test answers it, and counts the calls.
class HeldNames {
  public:
    http::Resolver::LookUp function() {
        return [this](const std::string& host) {
            std::unique_lock lock(mutex_);
            ++calls_[host];
            ++inside_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return all_ || answered_.count(host) != 0; });
            --inside_;
            changed_.notify_all();
            return std::vector<std::string>{"192.0.2.1"};
        };
    }
    void answer(const std::string& host) {
        std::lock_guard lock(mutex_);
        answered_.emplace(host, true);
        changed_.notify_all();
    }
    void answer_all() {
        std::lock_guard lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }
    int calls(const std::string& host) {
        std::lock_guard lock(mutex_);
        return calls_[host];
    }
    // Waits (at most 10 s) until `n` look-ups are inside the function. A test waits for every
    // look-up it started to be inside before it lets this go.
    bool wait_inside(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == n; });
    }
    ~HeldNames() {
        answer_all();
        wait_inside(0);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> calls_;
    std::map<std::string, bool> answered_;
    int inside_ = 0;
    bool all_ = false;
};

// Answers that a test waits for.
class Answers {
  public:
    http::Resolver::Done to(const std::string& who) {
        return [this, who](const std::vector<std::string>& addresses) {
            std::lock_guard lock(mutex_);
            got_[who] += addresses.empty() ? "none;" : addresses.front() + ";";
            changed_.notify_all();
        };
    }
    bool wait_for(const std::string& who) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return got_.count(who) != 0; });
    }
    std::map<std::string, std::string> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> got_;
};

// Each name in flight holds one thread, up to the bound; a name past it fails at once, and one
// already in flight shares its look-up. A caller that gave up hears nothing, and what it left
// with the resolver is released when it gives up; the look-up it left still ends and counts
// until then, and a later caller of the same name joins it.
TEST(HttpResolver, OneThreadPerNameUpToItsBound) {
    HeldNames held;
    Answers answers;
    http::Resolver resolver(3, held.function());
    auto a = resolver.resolve("a.test", answers.to("a"));
    auto b = resolver.resolve("b.test", answers.to("b"));
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> left = kept;
    auto c = resolver.resolve("c.test", [kept](const std::vector<std::string>&) {
        ADD_FAILURE() << "a caller that gave up heard an answer";
    });
    kept.reset();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(held.wait_inside(3));
    EXPECT_EQ(resolver.threads(), 3u);
    EXPECT_FALSE(resolver.resolve("d.test", answers.to("d")));
    auto a2 = resolver.resolve("a.test", answers.to("a2"));
    ASSERT_TRUE(a2);
    EXPECT_EQ(resolver.pending(), 4u);

    c->cancel();
    EXPECT_TRUE(left.expired());
    EXPECT_EQ(resolver.pending(), 3u);
    EXPECT_FALSE(resolver.resolve("d.test", answers.to("d"))) << "c's look-up still runs";
    auto c2 = resolver.resolve("c.test", answers.to("c2"));
    ASSERT_TRUE(c2);

    held.answer("b.test");
    ASSERT_TRUE(answers.wait_for("b"));
    ASSERT_TRUE(held.wait_inside(2));
    auto d = resolver.resolve("d.test", answers.to("d"));
    ASSERT_TRUE(d);
    held.answer_all();
    for (const char* who : {"a", "a2", "c2", "d"})
        ASSERT_TRUE(answers.wait_for(who)) << who;
    EXPECT_EQ(answers.got(), (std::map<std::string, std::string>{{"a", "192.0.2.1;"},
                                                                 {"a2", "192.0.2.1;"},
                                                                 {"b", "192.0.2.1;"},
                                                                 {"c2", "192.0.2.1;"},
                                                                 {"d", "192.0.2.1;"}}));
    for (const char* host : {"a.test", "b.test", "c.test", "d.test"})
        EXPECT_EQ(held.calls(host), 1) << host;
}

// close() drops every caller's answer and waits for one being handed on: after it no answer
// runs and nothing a caller left is held by a resolver's thread, though the look-ups go on.
TEST(HttpResolver, NothingRunsAfterClose) {
    HeldNames held;
    std::mutex mutex;
    std::condition_variable changed;
    bool in_done = false, let_go = false, closed = false;
    auto resolver = std::make_unique<http::Resolver>(4, held.function());
    auto slow = resolver->resolve("slow.test", [&](const std::vector<std::string>&) {
        std::unique_lock lock(mutex);
        in_done = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
        EXPECT_FALSE(closed);
    });
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> left = kept;
    auto dropped = resolver->resolve("held.test", [kept](const std::vector<std::string>&) {
        ADD_FAILURE() << "an answer ran after close()";
    });
    kept.reset();
    ASSERT_TRUE(slow && dropped);
    ASSERT_TRUE(held.wait_inside(2));
    held.answer("slow.test");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_done; }));
    }
    std::thread closer([&] {
        resolver->close();
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // close() is waiting for the answer in hand; let it go.
        let_go = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return closed; }));
    }
    closer.join();
    EXPECT_TRUE(left.expired());
    EXPECT_FALSE(resolver->resolve("late.test", [](const std::vector<std::string>&) {}));
    resolver.reset();  // its threads may outlive it
    held.answer_all();
    EXPECT_TRUE(held.wait_inside(0));
}

}  // namespace lookup_test

}  // namespace
