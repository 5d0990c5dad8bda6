#pragma once
// Child processes awaited on the runtime itself: the child's exit through a pidfd, its pipes as
// stream descriptors. No thread waits for a child, so the number of children running at once is
// bounded only by the system, and a slow child never holds up work queued on a thread pool.
// Where the kernel has no pidfd_open (before Linux 5.3) or a seccomp profile refuses it, the
// exit is learnt from SIGCHLD instead: one signal set per io_context, and on each signal every
// child we wait for is asked by its own process id (never "any child", which would reap
// children of other parts of the process).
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

namespace detail {
// Stands in for pidfd_open(2) in tests (returns a descriptor, or -1 with errno set); nullptr
// restores the system's.
using PidfdOpen = int (*)(pid_t pid);
void set_pidfd_open(PidfdOpen open);
}  // namespace detail

}  // namespace platform::process
