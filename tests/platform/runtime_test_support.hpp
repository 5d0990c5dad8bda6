#pragma once
// Shared by the runtime tests: run a main body on a fresh runtime, with a watchdog so that a
// broken wait fails the run instead of hanging it.
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Raises a flag when it goes: shows that a task's frame was unwound or destroyed.
struct SetOnDrop {
    std::atomic<bool>* flag;
    ~SetOnDrop() { *flag = true; }
};

class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "runtime test watchdog: still running after %lld ms\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

template <typename F>
auto run(F body, platform::runtime::RuntimeOptions options = {},
         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    Watchdog watchdog(limit);
    platform::runtime::Runtime rt(options);
    return rt.block_on(body());
}

}  // namespace runtime_test
