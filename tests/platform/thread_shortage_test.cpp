// Every place that starts a thread, with the system refusing threads: the work goes on where a
// thread is, and each refusal is logged once.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/resolver.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/own_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/thread_start.hpp"
#include "support/log_capture.hpp"

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

struct Refused {
    Refused() { rt::refuse_thread_starts(true); }
    ~Refused() { rt::refuse_thread_starts(false); }
};

// No worker thread, no pool thread, no thread of its own: the caller of block_on runs it all.
TEST(ThreadShortage, ARuntimeWithoutThreadsRunsTasksBlockingJobsAndOwnThreadBodies) {
    test_support::LogCapture log("warn");
    const Refused refused;
    rt::Runtime runtime;
    EXPECT_EQ(runtime.worker_threads(), 0u);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> bodies;
    const int sum = runtime.block_on([&]() -> boost::asio::awaitable<int> {
        int total = 0;
        std::vector<rt::TaskHandle> tasks;
        for (int i = 1; i <= 3; ++i) {
            tasks.push_back(rt::spawn([&, i]() -> boost::asio::awaitable<void> {
                auto job = [i] { return i; };
                total += co_await rt::blocking(job);
                auto body = [&bodies, i]() -> boost::asio::awaitable<int> {
                    co_await rt::sleep(1ms);
                    bodies.push_back(std::this_thread::get_id());
                    co_return 10 * i;
                };
                total += co_await rt::on_own_thread(body);
            }));
        }
        for (const auto& t : tasks)
            co_await t.join();
        co_return total;
    }());
    EXPECT_EQ(sum, 66);
    EXPECT_EQ(bodies, std::vector<std::thread::id>(3, caller));
    EXPECT_EQ(log.count("Runtime: 0 of"), 1u) << log.joined();
    EXPECT_EQ(log.count("No thread of its own (thread start refused"), 1u) << log.joined();
}

// A name is looked up on the thread that asks when the resolver has no thread; with one, it
// waits for that thread.
TEST(ThreadShortage, ANameIsLookedUpOnTheAskingThreadWhenTheResolverHasNone) {
    test_support::LogCapture log("warn");
    platform::http::Resolver resolver;
    std::vector<std::string> found;
    std::atomic<int> answers{0};
    {
        const Refused refused;
        for (int i = 0; i < 2; ++i) {
            bool here = false;
            const auto asking = std::this_thread::get_id();
            const auto ticket =
                resolver.resolve("localhost", [&](const std::vector<std::string>& addresses) {
                    here = std::this_thread::get_id() == asking;
                    found = addresses;
                    ++answers;
                });
            EXPECT_TRUE(ticket.has_value());
            EXPECT_TRUE(here);
        }
    }
    EXPECT_EQ(answers.load(), 2);
    EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end());
    EXPECT_EQ(resolver.threads(), 0u);
    EXPECT_EQ(log.count("No thread for name look-ups"), 1u) << log.joined();
    // Threads again: the look-ups go back to the resolver's own.
    std::atomic<bool> elsewhere{false};
    const auto asking = std::this_thread::get_id();
    const auto ticket = resolver.resolve("localhost", [&](const std::vector<std::string>&) {
        elsewhere = std::this_thread::get_id() != asking;
        ++answers;
    });
    ASSERT_TRUE(ticket.has_value());
    for (int i = 0; i < 20000 && answers < 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answers.load(), 3);
    EXPECT_TRUE(elsewhere.load());
}

}  // namespace
