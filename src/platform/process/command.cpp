#include "platform/process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime/thread_start.hpp"

extern char** environ;

namespace platform::process {

std::string os_error_text_and_code(int err) {
    return fmt::format("{} (os error {})", platform::os_error_text(err), err);
}

std::string ProcessError::message() const {
    std::string out = stage == Stage::arguments ? "an argument holds a NUL character"
                                                : os_error_text_and_code(os_error);
    for (const ProcessError& e : also)
        out += "; " + e.message();
    return out;
}

std::optional<ProcessError> join(std::optional<ProcessError> first,
                                 std::optional<ProcessError> second) {
    if (!first)
        return second;
    if (second) {
        std::vector<ProcessError> rest = std::move(second->also);
        second->also.clear();
        first->also.push_back(std::move(*second));
        for (ProcessError& e : rest)
            first->also.push_back(std::move(e));
    }
    return first;
}

namespace {

ProcessError error_at(ProcessError::Stage stage, int err) {
    return ProcessError{stage, err};
}

// A close-on-exec pipe whose ends are both above 2, so that placing an end on a standard stream
// in the child is always a real dup2 (which clears close-on-exec on the copy only).
ProcessResult<std::array<Fd, 2>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(error_at(ProcessError::Stage::spawn, errno));
    std::array<Fd, 2> ends{Fd(fds[0]), Fd(fds[1])};
    for (auto& end : ends) {
        if (end.get() > 2)
            continue;
        const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            return std::unexpected(error_at(ProcessError::Stage::spawn, errno));
        end = Fd(moved);
    }
    return ends;
}

ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnResources() {
        if (actions_ok)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ok)
            posix_spawnattr_destroy(&attr);
    }
};

// Blocks SIGPIPE in this thread while writing to a child's stdin, so a child that exits early
// turns the write into EPIPE instead of killing us; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, SIGPIPE);
                const timespec zero{0, 0};
                while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

struct HiddenEnvironment {
    std::mutex mutex;
    std::vector<std::string> names;
};

HiddenEnvironment& hidden_environment() {
    static HiddenEnvironment* hidden = new HiddenEnvironment();  // outlives every thread
    return *hidden;
}

// A URL with user name or password: "://" and then an '@' before the next blank.
bool carries_userinfo(std::string_view value) {
    for (std::size_t p = value.find("://"); p != std::string_view::npos;
         p = value.find("://", p + 3)) {
        const std::size_t end = value.find_first_of(" \t\n", p);
        if (value.substr(p, end == std::string_view::npos ? end : end - p).find('@') !=
            std::string_view::npos)
            return true;
    }
    return false;
}

// The agent's environment without the hidden variables, nor any whose value carries one of
// the agent's registered secrets or a URL's userinfo (a backend URL with credentials is named
// by no list). The pointers stay valid while nothing changes the environment (it is set up
// before children are started).
std::vector<char*> child_environment() {
    auto& hidden = hidden_environment();
    std::lock_guard lock(hidden.mutex);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : entry.substr(eq + 1);
        bool hide = carries_userinfo(value) || log::holds_own_secret(value);
        for (const auto& h : hidden.names)
            hide = hide || name == h;
        if (!hide)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

bool holds_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

constexpr const char* kTarget = "platform::process";

// One thread reaps every child that was let go before it ended, however many there are.
class Reaper {
  public:
    void add(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        if (!started_) {
            try {
                platform::runtime::start_thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error& e) {
                // No thread to spare: these children stay zombies until a later one starts.
                if (!refused_)
                    LOG_WARN(kTarget,
                             "No thread to reap children let go ({}); tried again with "
                             "the next one",
                             e.what());
                refused_ = true;
            }
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pids_.empty(); });
            std::erase_if(pids_, [](pid_t pid) {
                int st = 0;
                pid_t r;
                do {
                    r = ::waitpid(pid, &st, WNOHANG);
                } while (r < 0 && errno == EINTR);
                return r != 0;  // reaped, or not ours any more
            });
            if (!pids_.empty())
                wake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    bool started_ = false;
    bool refused_ = false;
};

void reap_later(pid_t pid) {
    static Reaper* reaper = new Reaper();  // outlives its thread
    reaper->add(pid);
}

}  // namespace

void hide_from_children(std::vector<std::string> names) {
    auto& hidden = hidden_environment();
    std::lock_guard lock(hidden.mutex);
    hidden.names = std::move(names);
}

namespace detail {

ssize_t write_without_sigpipe(int fd, std::string_view data) {
    ssize_t w;
    int err = 0;
    {
        SigpipeGuard guard;
        do {
            w = ::write(fd, data.data(), data.size());
        } while (w < 0 && errno == EINTR);
        err = errno;
    }
    errno = err;  // the guard's own calls may have changed it
    return w;
}

}  // namespace detail

ProcessResult<Child> spawn(const Command& command) {
    using Stage = ProcessError::Stage;
    // The kernel reads each argument up to its first NUL: the child would act on a shorter one.
    if (holds_nul(command.program))
        return std::unexpected(error_at(Stage::arguments, EINVAL));
    for (const auto& a : command.args) {
        if (holds_nul(a))
            return std::unexpected(error_at(Stage::arguments, EINVAL));
    }
    SpawnResources res;
    if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0)
        return std::unexpected(error_at(Stage::spawn, rc));
    res.actions_ok = true;
    if (int rc = posix_spawnattr_init(&res.attr); rc != 0)
        return std::unexpected(error_at(Stage::spawn, rc));
    res.attr_ok = true;

    // The child starts with no blocked signal and default dispositions, whatever the agent's
    // threads block or ignore (an ignored SIGPIPE would otherwise be inherited).
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&res.attr, &empty);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Child child;
    // Child-side pipe ends live until the spawn is done; they are close-on-exec in the child.
    std::array<Fd, 3> child_ends;
    const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
    std::array<Fd*, 3> parent_ends{&child.in_, &child.out_, &child.err_};
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
            case Stdio::inherit:
                break;
            case Stdio::null: {
                const int flags = target == 0 ? O_RDONLY : O_WRONLY;
                if (int rc = posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null",
                                                              flags, 0);
                    rc != 0)
                    return std::unexpected(error_at(Stage::spawn, rc));
                break;
            }
            case Stdio::pipe: {
                auto p = make_pipe();
                if (!p)
                    return std::unexpected(p.error());
                auto& [read_end, write_end] = *p;
                if (target == 0) {
                    child_ends[0] = std::move(read_end);
                    *parent_ends[0] = std::move(write_end);
                } else {
                    child_ends[target] = std::move(write_end);
                    *parent_ends[target] = std::move(read_end);
                }
                if (int rc = posix_spawn_file_actions_adddup2(&res.actions,
                                                              child_ends[target].get(), target);
                    rc != 0)
                    return std::unexpected(error_at(Stage::spawn, rc));
                break;
            }
        }
    }

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp = child_environment();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, command.program.c_str(), &res.actions, &res.attr, argv.data(),
                                envp.data());
    if (rc != 0)
        return std::unexpected(error_at(Stage::spawn, rc));
    child.pid_ = pid;
    for (Fd* end : parent_ends) {
        if (end->valid())
            set_nonblocking(end->get());
    }
    return child;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
    o.pid_ = -1;
}

Child::~Child() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ <= 0 || status_)
        return;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0)
        return;  // reaped now, or not ours to reap
    reap_later(pid_);
}

ProcessResult<ExitStatus> Child::wait() {
    if (status_)
        return *status_;
    if (pid_ <= 0)
        return std::unexpected(error_at(ProcessError::Stage::wait, ECHILD));
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_)
            break;
        if (r < 0 && errno == EINTR)
            continue;
        return std::unexpected(error_at(ProcessError::Stage::wait, r < 0 ? errno : ECHILD));
    }
    status_ = decode_status(st);
    return *status_;
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_)
        return status_;
    if (pid_ <= 0)
        return std::unexpected(error_at(ProcessError::Stage::wait, ECHILD));
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return std::unexpected(error_at(ProcessError::Stage::wait, errno));
    if (r == 0)
        return std::optional<ExitStatus>{};
    status_ = decode_status(st);
    return status_;
}

ProcessResult<void> Child::kill(int sig) {
    if (status_ || pid_ <= 0)
        return {};
    if (::kill(pid_, sig) != 0)
        return std::unexpected(error_at(ProcessError::Stage::wait, errno));
    return {};
}

ProcessResult<Output> Child::wait_with_output(RunOptions options) {
    using Stage = ProcessError::Stage;
    Output output;
    // Each pipe keeps its own failure, so that none is lost when several fail.
    std::optional<ProcessError> in_failure, poll_failure;

    std::string_view pending;
    if (in_.valid()) {
        if (options.input && !options.input->empty()) {
            pending = *options.input;
        } else {
            in_.reset();
        }
    }
    std::optional<SigpipeGuard> sigpipe;
    if (in_.valid())
        sigpipe.emplace();

    struct Sink {
        Fd* fd;
        std::string* data;
        bool* truncated;
        std::optional<ProcessError> failure = std::nullopt;
    };
    std::array<Sink, 2> sinks{Sink{&out_, &output.stdout_data, &output.stdout_truncated},
                              Sink{&err_, &output.stderr_data, &output.stderr_truncated}};
    std::array<char, 65536> buf;

    auto read_some = [&](Sink& s) {
        for (;;) {
            const ssize_t n = ::read(s.fd->get(), buf.data(), buf.size());
            if (n > 0) {
                const std::size_t room =
                    options.max_capture > s.data->size() ? options.max_capture - s.data->size() : 0;
                const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                s.data->append(buf.data(), keep);
                if (keep < static_cast<std::size_t>(n))
                    *s.truncated = true;
                continue;
            }
            if (n == 0) {
                s.fd->reset();
                return;
            }
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            s.failure = error_at(Stage::read_output, err);
            s.fd->reset();
            return;
        }
    };

    for (;;) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int in_slot = -1;
        std::array<int, 2> sink_slot{-1, -1};
        if (in_.valid()) {
            in_slot = static_cast<int>(n);
            fds[n++] = pollfd{in_.get(), POLLOUT, 0};
        }
        for (int i = 0; i < 2; ++i) {
            if (sinks[i].fd->valid()) {
                sink_slot[i] = static_cast<int>(n);
                fds[n++] = pollfd{sinks[i].fd->get(), POLLIN, 0};
            }
        }
        if (n == 0)
            break;
        const int pr = ::poll(fds.data(), n, -1);
        if (pr < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            poll_failure = error_at(Stage::read_output, err);
            in_.reset();
            out_.reset();
            err_.reset();
            break;
        }
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            for (;;) {
                const ssize_t w = ::write(in_.get(), pending.data(), pending.size());
                if (w > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(w));
                    if (pending.empty()) {
                        in_.reset();
                        break;
                    }
                    continue;
                }
                const int err = w < 0 ? errno : EPIPE;
                if (err == EINTR)
                    continue;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    break;
                // A write that fails, or takes nothing while bytes remain.
                in_failure = error_at(Stage::write_stdin, err);
                in_.reset();
                break;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (sink_slot[i] >= 0 && fds[sink_slot[i]].revents != 0)
                read_some(sinks[i]);
        }
    }
    sigpipe.reset();

    auto status = wait();
    // As the runner on the runtime: every pipe's failure is reported, the write's first.
    if (auto failed = join(join(join(std::move(in_failure), std::move(sinks[0].failure)),
                                std::move(sinks[1].failure)),
                           std::move(poll_failure)))
        return std::unexpected(std::move(*failed));
    if (!status)
        return std::unexpected(status.error());
    output.status = *status;
    return output;
}

ProcessResult<Output> run(const Command& command, RunOptions options) {
    auto child = spawn(command);
    if (!child)
        return std::unexpected(child.error());
    return child->wait_with_output(std::move(options));
}

}  // namespace platform::process
