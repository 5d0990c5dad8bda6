#include "platform/process/async.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <variant>

namespace platform::process {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Stage = ProcessError::Stage;
using namespace std::chrono_literals;

// Small: a hundred children at once hold two of these each.
constexpr std::size_t kReadChunk = 16 * 1024;

bool cancelled(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// Concurrent steps that are all cancelled come back as one multiple_exceptions.
bool cancelled(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return cancelled(s);
    } catch (const asio::multiple_exceptions& m) {
        return cancelled(m.first_exception());
    } catch (...) {
        return false;
    }
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Takes over a pipe end; a descriptor that cannot join the reactor is closed and reported.
std::optional<ProcessError> adopt(Descriptor& into, Fd& end, Stage stage) {
    if (!end.valid())
        return std::nullopt;
    boost::system::error_code ec;
    const int fd = end.release();
    into.assign(fd, ec);
    if (!ec)
        return std::nullopt;
    ::close(fd);
    return ProcessError{stage, ec.value()};
}

void close_quietly(Descriptor& d) {
    boost::system::error_code ignored;
    d.close(ignored);
}

struct Drain {
    Descriptor pipe;
    std::string* data;
    bool* truncated;
    std::optional<ProcessError> failure;
};

asio::awaitable<void> drain(Drain& d, std::size_t max) {
    if (!d.pipe.is_open())
        co_return;
    std::vector<char> buf(kReadChunk);
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await d.pipe.async_read_some(asio::buffer(buf), asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (cancelled(e))
                throw;
            if (e.code() != asio::error::eof)
                d.failure = ProcessError{Stage::read_output, e.code().value()};
            break;
        }
        const std::size_t room = max > d.data->size() ? max - d.data->size() : 0;
        const std::size_t keep = std::min(room, n);
        d.data->append(buf.data(), keep);
        if (keep < n)
            *d.truncated = true;
    }
    close_quietly(d.pipe);
}

struct Feed {
    Descriptor pipe;
    std::string_view pending;
    std::optional<ProcessError> failure;
};

asio::awaitable<void> feed(Feed& f) {
    if (!f.pipe.is_open())
        co_return;
    while (!f.pending.empty()) {
        co_await f.pipe.async_wait(Descriptor::wait_write, asio::use_awaitable);
        const ssize_t w = detail::write_without_sigpipe(f.pipe.native_handle(), f.pending);
        if (w > 0) {
            f.pending.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A write that fails, or takes nothing while bytes remain.
        f.failure = ProcessError{Stage::write_stdin, w < 0 ? errno : EPIPE};
        break;
    }
    close_quietly(f.pipe);
}

struct Exit {
    std::shared_ptr<Child> child;
    std::shared_ptr<Descriptor> pidfd;
    std::optional<ProcessResult<ExitStatus>> status;
};

asio::awaitable<void> wait_exit(Exit& e) {
    co_await e.pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable);
    for (;;) {
        auto st = e.child->try_wait();
        if (!st) {
            e.status = std::unexpected(st.error());
            co_return;
        }
        if (*st) {
            e.status = **st;
            co_return;
        }
        // The pidfd may turn readable a moment before the child can be reaped.
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// For a child we stop waiting for: reaped on the runtime when it ends. Should the runtime go
// first, the Child reaps it from a thread of its own.
void reap_in_background(Exit& e) {
    auto pidfd = e.pidfd;
    pidfd->async_wait(
        Descriptor::wait_read,
        [child = e.child, pidfd](const boost::system::error_code&) { (void)child->try_wait(); });
}

}  // namespace

asio::awaitable<ProcessResult<Output>> run_async(Command command, RunOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;

    auto spawned = spawn(command);
    if (!spawned)
        co_return std::unexpected(spawned.error());
    Exit ended{std::make_shared<Child>(std::move(*spawned)), nullptr, std::nullopt};
    Child& child = *ended.child;

    const int pidfd = open_pidfd(child.id());
    if (pidfd < 0) {
        const int err = errno;
        (void)child.kill(SIGKILL);  // it cannot be awaited; the Child reaps it
        co_return std::unexpected(ProcessError{Stage::wait, err});
    }
    ended.pidfd = std::make_shared<Descriptor>(executor);
    Fd pidfd_end(pidfd);
    if (auto failed = adopt(*ended.pidfd, pidfd_end, Stage::wait)) {
        (void)child.kill(SIGKILL);
        co_return std::unexpected(*failed);
    }

    Output output;
    Drain out{Descriptor(executor), &output.stdout_data, &output.stdout_truncated, std::nullopt};
    Drain err{Descriptor(executor), &output.stderr_data, &output.stderr_truncated, std::nullopt};
    Feed in{Descriptor(executor), {}, std::nullopt};
    out.failure = adopt(out.pipe, child.stdout_pipe(), Stage::read_output);
    err.failure = adopt(err.pipe, child.stderr_pipe(), Stage::read_output);
    in.failure = adopt(in.pipe, child.stdin_pipe(), Stage::write_stdin);
    if (options.input)
        in.pending = *options.input;

    bool stopped = false;
    try {
        auto work = drain(out, options.max_capture) && drain(err, options.max_capture) &&
                    feed(in) && wait_exit(ended);
        if (options.time_limit) {
            asio::steady_timer limit(executor, *options.time_limit);
            auto raced = std::move(work) || limit.async_wait(asio::use_awaitable);
            output.timed_out = (co_await std::move(raced)).index() == 1;
        } else {
            co_await std::move(work);
        }
    } catch (...) {
        if (!cancelled(std::current_exception()))
            throw;
        stopped = true;
    }
    if (stopped) {
        if (options.kill_on_cancel)
            (void)child.kill(SIGKILL);
        reap_in_background(ended);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (output.timed_out) {
        close_quietly(out.pipe);
        close_quietly(err.pipe);
        close_quietly(in.pipe);
        (void)child.kill(SIGKILL);
        co_await wait_exit(ended);
    }

    // As the blocking runner: a failed write still drains and reaps before it is reported.
    if (in.failure)
        co_return std::unexpected(*in.failure);
    if (out.failure)
        co_return std::unexpected(*out.failure);
    if (err.failure)
        co_return std::unexpected(*err.failure);
    if (!ended.status)
        co_return std::unexpected(ProcessError{Stage::wait, ECHILD});
    if (!*ended.status)
        co_return std::unexpected(ended.status->error());
    output.status = **ended.status;
    co_return output;
}

}  // namespace platform::process
