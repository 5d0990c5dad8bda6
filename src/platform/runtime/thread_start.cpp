#include "platform/runtime/thread_start.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace platform::runtime {

namespace {
std::atomic<bool> refused{false};
}

namespace detail {
void check_thread_start() {
    if (refused.load(std::memory_order_relaxed))
        throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
}
}  // namespace detail

void refuse_thread_starts(bool refuse) noexcept {
    refused = refuse;
}

}  // namespace platform::runtime
