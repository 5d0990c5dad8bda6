#pragma once
// Every thread of ours starts here, so that a test can make the starts fail as they do when the
// system has no thread to give (a limit on threads or processes: EAGAIN). The caller catches the
// std::system_error and carries on without the thread.
#include <thread>
#include <utility>

namespace platform::runtime {

namespace detail {
// Throws the system's refusal while starts are refused.
void check_thread_start();
}  // namespace detail

template <typename F>
std::thread start_thread(F&& f) {
    detail::check_thread_start();
    return std::thread(std::forward<F>(f));
}

// Test seam: thread starts fail until called with false.
void refuse_thread_starts(bool refuse) noexcept;

}  // namespace platform::runtime
