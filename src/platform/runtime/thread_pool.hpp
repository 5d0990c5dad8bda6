#pragma once
// A pool of threads started on demand, up to a maximum, each ending after it has been idle for
// a while: an idle process holds none of them. Jobs beyond the maximum wait in the queue. When
// the system refuses a thread (a limit on threads or processes), a job waits for a pool thread
// that exists, or runs on the posting thread when the pool has none; the refusal is logged once
// until a thread starts again.
//
// Pool threads are detached and the pool must outlive them: pools are created once and never
// destroyed, so a job still running when the process exits does not hold up the exit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace platform::runtime {

class ThreadPool {
  public:
    // Where a job runs: on a pool thread, or on the thread that posted it, inside post() (when
    // no pool thread exists and none could be started).
    enum class Place { pool_thread, posting_thread };
    using Job = std::move_only_function<void(Place)>;

    // `name` says which pool a refused thread start was for.
    explicit ThreadPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_time = std::chrono::seconds(20),
                        std::string name = "thread");
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() = delete;  // threads refer to it until they end

    void post(Job job);
    bool running_in_this_thread() const noexcept;
    std::size_t max_threads() const noexcept { return max_; }
    // Threads alive now (running a job or idle).
    std::size_t threads() const;

  private:
    void run();
    void note_refused(const char* what);

    const std::size_t max_;
    const std::chrono::milliseconds idle_time_;
    const std::string name_;
    bool refused_ = false;  // since the last thread that started
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace platform::runtime
