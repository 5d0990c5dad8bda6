#pragma once
// Child processes awaited on the runtime itself: the child's exit through a pidfd, its pipes as
// stream descriptors. No thread waits for a child, so the number of children running at once is
// bounded only by the system, and a slow child never holds up work queued on a thread pool.
#include <boost/asio/awaitable.hpp>

#include "platform/process/command.hpp"

namespace platform::process {

// Starts the command, writes options.input to a piped standard input, drains the piped
// standard output and error concurrently (keeping max_capture bytes of each), and reaps the
// child, all from the calling task. With a time limit, a child still running then is killed
// and its Output has timed_out set. A cancelled caller kills the child when kill_on_cancel is
// set and leaves it running otherwise; the child is reaped either way and the cancellation
// reaches the caller as operation_aborted.
boost::asio::awaitable<ProcessResult<Output>> run_async(Command command, RunOptions options = {});

}  // namespace platform::process
