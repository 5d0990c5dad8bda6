#include "platform/process/async.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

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

// The system call itself: glibc's wrapper would make the agent need glibc 2.36.
int system_pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::atomic<detail::PidfdOpen> g_pidfd_open{&system_pidfd_open};

int open_pidfd(pid_t pid) {
    return g_pidfd_open.load()(pid);
}

// pidfd_open is missing (ENOSYS) or refused by a seccomp profile (EPERM): wait through SIGCHLD.
bool pidfd_unavailable(int err) {
    return err == ENOSYS || err == EPERM;
}

using platform::runtime::Waiter;
using platform::runtime::Waker;

// The SIGCHLD side of one io_context: one signal set, the children being waited for, and the
// children let go before they ended. Each signal asks every such child by its process id
// whether it has ended; the Child reaps itself, so its status is never taken from under it.
class ChildWatch final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit ChildWatch(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    // Wakes `waker` whenever the child may have ended, from now until unwatch. Fails when
    // SIGCHLD cannot be listened for.
    std::optional<ProcessError> watch(const asio::any_io_executor& executor, pid_t pid,
                                      Waker waker) {
        std::lock_guard lock(mutex_);
        if (auto failed = listen(executor))
            return failed;
        watched_.push_back({pid, std::move(waker)});
        return std::nullopt;
    }

    void unwatch(const Waker& waker) {
        std::lock_guard lock(mutex_);
        std::erase_if(watched_, [&](const Watched& w) { return w.waker.same_as(waker); });
    }

    // Keeps the child until it has ended, then reaps it.
    void adopt(std::shared_ptr<Child> child) {
        std::lock_guard lock(mutex_);
        auto ended = child->try_wait();
        if (!ended || ended->has_value())
            return;
        orphans_.push_back(std::move(child));
    }

  private:
    struct Watched {
        pid_t pid;
        Waker waker;
    };

    void shutdown() override {
        std::lock_guard lock(mutex_);
        signals_.reset();
        watched_.clear();
        orphans_.clear();  // each reaped from a thread of its own when it ends
    }

    std::optional<ProcessError> listen(const asio::any_io_executor& executor) {
        if (signals_)
            return std::nullopt;
        boost::system::error_code ec;
        signals_.emplace(executor);
        signals_->add(SIGCHLD, ec);
        if (ec) {
            signals_.reset();
            return ProcessError{Stage::wait, ec.value()};
        }
        restart_interrupted_calls();
        arm();
        return std::nullopt;
    }

    // Asio installs its SIGCHLD handler without flags: a child's end would then break off a
    // blocking call of any thread of the process with EINTR (and stopped children would signal
    // too). The same handler again, with system calls restarted after it.
    static void restart_interrupted_calls() {
        struct sigaction action {};
        if (::sigaction(SIGCHLD, nullptr, &action) != 0 || action.sa_handler == SIG_DFL ||
            action.sa_handler == SIG_IGN)
            return;
        action.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
        (void)::sigaction(SIGCHLD, &action, nullptr);
    }

    void arm() {
        signals_->async_wait([this](const boost::system::error_code& ec, int) {
            if (ec)
                return;
            std::lock_guard lock(mutex_);
            if (!signals_)
                return;
            for (const auto& w : watched_) {
                if (ended(w.pid))
                    w.waker.wake();
            }
            std::erase_if(orphans_, [](const std::shared_ptr<Child>& child) {
                auto st = child->try_wait();
                return !st || st->has_value();
            });
            arm();
        });
    }

    // Whether the child has ended (or is not ours to wait for), without reaping it.
    static bool ended(pid_t pid) {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r < 0 || info.si_pid == pid;
    }

    std::mutex mutex_;
    std::optional<asio::signal_set> signals_;
    std::vector<Watched> watched_;
    std::vector<std::shared_ptr<Child>> orphans_;
};

asio::execution_context::id ChildWatch::id;

ChildWatch& child_watch(const asio::any_io_executor& executor) {
    return asio::use_service<ChildWatch>(asio::query(executor, asio::execution::context));
}

// Takes over a pipe end; a descriptor that cannot join the reactor is closed and reported.
std::optional<ProcessError> adopt(Descriptor& into, Fd& end, Stage stage) {
    if (!end.valid())
        return std::nullopt;
    boost::system::error_code ec;
    into.assign(end.get(), ec);
    if (ec)
        return ProcessError{stage, ec.value()};  // `end` still owns it and closes it
    end.release();                               // the descriptor object owns it now
    return std::nullopt;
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
        // Every child's output ends in EOF: an error code, not an exception to unwind.
        auto [ec, n] =
            co_await d.pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
        if (ec) {
            if (ec != asio::error::eof)
                d.failure = ProcessError{Stage::read_output, ec.value()};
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

// How the child's end is learnt: its pidfd turning readable, or a wake-up from the SIGCHLD
// watch of the io_context.
struct Exit {
    explicit Exit(std::shared_ptr<Child> c) : child(std::move(c)) {}
    Exit(const Exit&) = delete;
    Exit& operator=(const Exit&) = delete;
    ~Exit() {
        if (watch)
            watch->unwatch(waiter->waker());
    }

    std::shared_ptr<Child> child;
    std::shared_ptr<Descriptor> pidfd;
    ChildWatch* watch = nullptr;
    std::optional<Waiter> waiter;
    std::optional<ProcessResult<ExitStatus>> status;
};

// Opens the child's pidfd, or falls back to the SIGCHLD watch where pidfds are not to be had.
std::optional<ProcessError> watch_exit(Exit& e, const asio::any_io_executor& executor) {
    const int pidfd = open_pidfd(e.child->id());
    if (pidfd < 0) {
        const int err = errno;
        if (!pidfd_unavailable(err))
            return ProcessError{Stage::wait, err};
        ChildWatch& watch = child_watch(executor);
        e.waiter.emplace(executor);
        if (auto failed = watch.watch(executor, e.child->id(), e.waiter->waker()))
            return failed;
        e.watch = &watch;
        return std::nullopt;
    }
    e.pidfd = std::make_shared<Descriptor>(executor);
    Fd pidfd_end(pidfd);
    return adopt(*e.pidfd, pidfd_end, Stage::wait);
}

// Takes the child's status once it has ended; true when there is an outcome.
bool take_status(Exit& e) {
    auto st = e.child->try_wait();
    if (!st) {
        e.status = std::unexpected(st.error());
        return true;
    }
    if (!*st)
        return false;
    e.status = **st;
    return true;
}

asio::awaitable<void> wait_exit(Exit& e) {
    if (e.watch) {
        while (!take_status(e))
            co_await e.waiter->wait();
        co_return;
    }
    co_await e.pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable);
    while (!take_status(e)) {
        // The pidfd may turn readable a moment before the child can be reaped.
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// posix_spawn holds its thread until the child has replaced itself with the program, which on a
// busy machine takes a while: a hundred spawns at once on the runtime's few threads held up every
// task there (the main loop's heartbeats included) for seconds. Spawns run on threads of their
// own instead; they never wait on a peer, so a few are enough.
constexpr std::size_t kSpawnThreads = 4;

platform::runtime::ThreadPool& spawn_pool() {
    static auto* pool =  // never destroyed
        new platform::runtime::ThreadPool(kSpawnThreads, std::chrono::seconds(20), "spawn");
    return *pool;
}

asio::awaitable<ProcessResult<Child>> spawn_off_runtime(const Command& command) {
    using R = ProcessResult<Child>;
    const auto executor = co_await asio::this_coro::executor;
    // A runtime that is shutting down waits for these jobs: those still queued start nothing.
    auto job = [&command, executor]() -> R {
        const auto* rt = platform::runtime::Runtime::current();
        if (rt != nullptr && rt->stopping() && rt->runs(executor))
            return std::unexpected(ProcessError{Stage::spawn, ECANCELED});
        return spawn(command);
    };
    // Counted as a blocking job, so a runtime shutdown waits for it to hand back.
    co_return co_await platform::runtime::blocking_on(spawn_pool(), job);
}

// For a child we stop waiting for: reaped on the runtime when it ends. Should the runtime go
// first, the Child reaps it from a thread of its own.
void reap_in_background(Exit& e) {
    if (e.watch) {
        e.watch->adopt(e.child);
        return;
    }
    auto pidfd = e.pidfd;
    pidfd->async_wait(Descriptor::wait_read,
                      // Only reaps it: no one waits for the status any more.
                      [child = e.child, pidfd](const boost::system::error_code&) {
                          child->try_wait().discard();
                      });
}

}  // namespace

asio::awaitable<ProcessResult<Output>> run_async(Command command, RunOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;

    auto spawned = co_await spawn_off_runtime(command);
    if (!spawned)
        co_return std::unexpected(spawned.error());
    Exit ended(std::make_shared<Child>(std::move(*spawned)));
    Child& child = *ended.child;
    if (auto failed = watch_exit(ended, executor)) {
        child.kill(SIGKILL).discard();  // it cannot be awaited; the Child reaps it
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
            // The losing wait ends cancelled: as an error code, not an exception to unwind.
            auto raced = std::move(work) || limit.async_wait(asio::as_tuple(asio::use_awaitable));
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
            child.kill(SIGKILL).discard();  // fails only when it has ended already
        reap_in_background(ended);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (output.timed_out) {
        close_quietly(out.pipe);
        close_quietly(err.pipe);
        close_quietly(in.pipe);
        child.kill(SIGKILL).discard();  // fails only when it has ended already; reaped below
        co_await wait_exit(ended);
    }

    // As the blocking runner: a failed write still drains and reaps before it is reported.
    // Every pipe's failure is reported, the write's first.
    if (auto failed =
            join(join(std::move(in.failure), std::move(out.failure)), std::move(err.failure)))
        co_return std::unexpected(std::move(*failed));
    if (!ended.status)
        co_return std::unexpected(ProcessError{Stage::wait, ECHILD});
    if (!*ended.status)
        co_return std::unexpected(ended.status->error());
    output.status = **ended.status;
    co_return output;
}

namespace detail {

void set_pidfd_open(PidfdOpen open) {
    g_pidfd_open.store(open ? open : &system_pidfd_open);
}

}  // namespace detail

}  // namespace platform::process
