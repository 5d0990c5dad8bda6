#pragma once
// Child processes from a task: start, feed, drain and reap on the blocking pool while the caller
// waits without holding a runtime thread. A cancelled caller leaves the child running to its
// end; it is reaped all the same.
#include <boost/asio/awaitable.hpp>

#include "platform/process/command.hpp"
#include "platform/runtime/blocking.hpp"

namespace platform::process {

inline boost::asio::awaitable<ProcessResult<Output>> run_async(Command command,
                                                               RunOptions options = {}) {
    // Named first: g++ 12 mishandles a capturing lambda temporary inside co_await.
    auto job = [command = std::move(command), options = std::move(options)]() mutable {
        return run(command, std::move(options));
    };
    co_return co_await platform::runtime::blocking(job);
}

}  // namespace platform::process
