#pragma once
// A pool of threads started on demand, up to a maximum, each ending after it has been idle for
// a while: an idle process holds none of them. Jobs beyond the maximum wait in the queue.
//
// Pool threads are detached and the pool must outlive them: pools are created once and never
// destroyed, so a job still running when the process exits does not hold up the exit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace platform::runtime {

class ThreadPool {
  public:
    // Called with a null pointer on a pool thread; or, when no pool thread exists and none
    // could be started, on the posting thread with that error (the job must then report it
    // without running).
    using Job = std::move_only_function<void(std::exception_ptr)>;

    explicit ThreadPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_time = std::chrono::seconds(20));
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() = delete;  // threads refer to it until they end

    void post(Job job);
    bool running_in_this_thread() const noexcept;
    std::size_t max_threads() const noexcept { return max_; }
    // Threads alive now (running a job or idle).
    std::size_t threads() const;
    // Test seam: thread starts fail as they do when the system is out of threads.
    static void refuse_thread_starts(bool refuse) noexcept;

  private:
    void run();

    const std::size_t max_;
    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace platform::runtime
