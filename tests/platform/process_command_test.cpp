#include "platform/process/command.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/log.hpp"
#include "platform/process/async.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace proc = platform::process;
using proc::Command;
using proc::Stdio;

Command sh(std::string script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", std::move(script), "sh"};
    for (auto& e : extra)
        args.push_back(std::move(e));
    Command c("sh", std::move(args));
    c.stdout_mode = Stdio::pipe;
    c.stderr_mode = Stdio::pipe;
    return c;
}

// How the runner on the runtime learns of a child's end: its pidfd, or SIGCHLD where
// pidfd_open is missing (an older kernel) or refused (a seccomp profile).
enum class ExitBy { pidfd, sigchld_no_pidfd, sigchld_pidfd_refused };

std::atomic<int> g_pidfd_refusals{0};

int pidfd_missing(pid_t) {
    ++g_pidfd_refusals;
    errno = ENOSYS;
    return -1;
}

int pidfd_refused(pid_t) {
    ++g_pidfd_refusals;
    errno = EPERM;
    return -1;
}

// Makes pidfd_open fail as the kernel would for the test's lifetime, and checks it was asked.
class PidfdStandIn {
  public:
    explicit PidfdStandIn(ExitBy by) : by_(by) {
        g_pidfd_refusals = 0;
        if (by == ExitBy::sigchld_no_pidfd)
            proc::detail::set_pidfd_open(&pidfd_missing);
        if (by == ExitBy::sigchld_pidfd_refused)
            proc::detail::set_pidfd_open(&pidfd_refused);
    }
    ~PidfdStandIn() {
        proc::detail::set_pidfd_open(nullptr);
        if (by_ != ExitBy::pidfd && used_) {
            EXPECT_GT(g_pidfd_refusals.load(), 0) << "the SIGCHLD way was never taken";
        }
    }
    PidfdStandIn(const PidfdStandIn&) = delete;
    PidfdStandIn& operator=(const PidfdStandIn&) = delete;
    void used() { used_ = true; }

  private:
    ExitBy by_;
    bool used_ = false;
};

std::string exit_by_name(ExitBy by) {
    switch (by) {
        case ExitBy::pidfd:
            return "Pidfd";
        case ExitBy::sigchld_no_pidfd:
            return "SigchldNoPidfd";
        case ExitBy::sigchld_pidfd_refused:
            return "SigchldPidfdRefused";
    }
    return "?";
}

// The runner contracts hold alike for the blocking runner and the one awaited on the runtime,
// whichever way the latter learns of the child's end.
enum class Runner { blocking, async, async_no_pidfd, async_pidfd_refused };

class ProcessRun : public ::testing::TestWithParam<Runner> {
  protected:
    ProcessRun() : stand_in_(exit_by()) {}
    ExitBy exit_by() const {
        switch (GetParam()) {
            case Runner::async_no_pidfd:
                return ExitBy::sigchld_no_pidfd;
            case Runner::async_pidfd_refused:
                return ExitBy::sigchld_pidfd_refused;
            default:
                return ExitBy::pidfd;
        }
    }
    proc::ProcessResult<proc::Output> run(const Command& c, proc::RunOptions o = {}) {
        if (GetParam() == Runner::blocking)
            return proc::run(c, std::move(o));
        platform::runtime::Runtime rt({.worker_threads = 2});
        auto out = rt.block_on(proc::run_async(c, std::move(o)));
        if (out)
            stand_in_.used();  // a child ran and was awaited
        return out;
    }

  private:
    PidfdStandIn stand_in_;
};

INSTANTIATE_TEST_SUITE_P(Runners, ProcessRun,
                         ::testing::Values(Runner::blocking, Runner::async, Runner::async_no_pidfd,
                                           Runner::async_pidfd_refused),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Runner::blocking:
                                     return std::string("Blocking");
                                 case Runner::async:
                                     return std::string("Async");
                                 case Runner::async_no_pidfd:
                                     return std::string("AsyncNoPidfd");
                                 default:
                                     return std::string("AsyncPidfdRefused");
                             }
                         });

TEST_P(ProcessRun, ArgumentsReachTheChildVerbatim) {
    const auto marker =
        std::filesystem::temp_directory_path() / ("qelvor-pwned-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string hostile = "x; touch " + marker.string() + " $(id) `id` | cat && echo *";
    auto out = run(sh(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)",
                      {hostile, "", "a  b", "*", "$HOME", "'\""}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data, "[" + hostile + "]\n[]\n[a  b]\n[*]\n[$HOME]\n['\"]\n");
    EXPECT_TRUE(out->status.success());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(ProcessRun, ExitStatusAndSignals) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 1", 1, std::nullopt},
        {"exit 2", 2, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        auto out = run(sh(c.script));
        ASSERT_TRUE(out) << c.script;
        EXPECT_EQ(out->status.code, c.code) << c.script;
        EXPECT_EQ(out->status.signal, c.signal) << c.script;
        EXPECT_EQ(out->status.code_or_minus_one(), c.code.value_or(-1)) << c.script;
        EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
    }
}

TEST_P(ProcessRun, DrainsMegabytesOnBothStreamsWithoutStalling) {
    // stderr first: a runner that read stdout to its end before stderr would deadlock here.
    auto out =
        run(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2;"
               "head -c 4000000 /dev/zero | tr '\\0' o;"
               "head -c 1000000 /dev/zero | tr '\\0' e >&2"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data.size(), 4000000u);
    EXPECT_EQ(out->stderr_data.size(), 4000000u);
    EXPECT_EQ(out->stdout_data.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out->stderr_data.find_first_not_of('e'), std::string::npos);
    EXPECT_FALSE(out->stdout_truncated);
}

TEST_P(ProcessRun, StdinBytesAreWrittenThenClosed) {
    Command c("cat");
    c.stdin_mode = Stdio::pipe;
    c.stdout_mode = Stdio::pipe;
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 251);
    auto out = run(c, {.input = big});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data, big);

    // No bytes: standard input is closed at once and the child sees its end.
    auto empty = run(c, {.input = std::string()});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stdout_data, "");
    auto none = run(c);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->stdout_data, "");
}

TEST(ProcessWait, ChildThatIgnoresItsInputGivesWriteErrorAndIsReaped) {
    // The child closes its stdin and exits; the megabyte cannot be written (EPIPE, no SIGPIPE
    // death), its stderr is still drained, and it is reaped.
    Command c = sh("exec 0<&-; echo bye >&2; exit 3");
    c.stdin_mode = Stdio::pipe;
    auto child = proc::spawn(c);
    ASSERT_TRUE(child);
    const pid_t pid = child->id();
    auto out = child->wait_with_output({.input = std::string(1 << 20, 'p')});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, proc::ProcessError::Stage::write_stdin);
    EXPECT_EQ(out.error().message(), "Broken pipe (os error 32)");
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    auto again = child->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 3);
}

// Our ends of the three pipes swapped for descriptors that fail at once in three ways: each
// failure is reported, the write's first, and the child is still reaped.
TEST(ProcessWait, EveryPipeFailureIsReported) {
    Command c = sh("exit 4");
    c.stdin_mode = Stdio::pipe;
    auto child = proc::spawn(c);
    ASSERT_TRUE(child);
    child->stdin_pipe() = proc::Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));         // ENOSPC
    child->stdout_pipe() = proc::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));        // EBADF
    child->stderr_pipe() = proc::Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // EISDIR
    ASSERT_TRUE(child->stdin_pipe().valid() && child->stdout_pipe().valid() &&
                child->stderr_pipe().valid());
    auto out = child->wait_with_output({.input = std::string("input")});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, proc::ProcessError::Stage::write_stdin);
    EXPECT_EQ(out.error().message(),
              "No space left on device (os error 28); Bad file descriptor (os error 9); Is a "
              "directory (os error 21)");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);
}

TEST_P(ProcessRun, MissingProgramGivesTheSystemText) {
    auto out = run(Command("qelvor-no-such-program-here", {"x"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, proc::ProcessError::Stage::spawn);
    EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(fmt::format("failed: {}", out.error()),
              "failed: No such file or directory (os error 2)");

    const auto plain =
        std::filesystem::temp_directory_path() / ("qelvor-not-exec-" + std::to_string(::getpid()));
    { std::ofstream(plain) << "echo never\n"; }
    std::filesystem::permissions(
        plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto not_exec = run(Command(plain.string()));
    std::filesystem::remove(plain);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error().os_error, EACCES);
}

// A run whose pipes fail together reports each failure, the first one's stage leading.
TEST(ProcessError, JoinedFailuresAreAllReported) {
    using Stage = proc::ProcessError::Stage;
    const std::optional<proc::ProcessError> none;
    EXPECT_FALSE(proc::join(none, none));
    EXPECT_EQ(proc::join(none, proc::ProcessError{Stage::read_output, EIO})->os_error, EIO);

    auto all = proc::join(proc::join(proc::ProcessError{Stage::write_stdin, EPIPE}, none),
                          proc::join(proc::ProcessError{Stage::read_output, EIO},
                                     proc::ProcessError{Stage::read_output, EBADF}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->stage, Stage::write_stdin);
    EXPECT_EQ(all->os_error, EPIPE);
    EXPECT_EQ(all->also.size(), 2u);
    EXPECT_EQ(all->message(),
              "Broken pipe (os error 32); Input/output error (os error 5); Bad file descriptor "
              "(os error 9)");
}

TEST_P(ProcessRun, NullStreamsAreDiscardedOrEmpty) {
    Command c = sh("echo to-out; echo to-err >&2; cat");
    c.stdout_mode = Stdio::null;
    c.stdin_mode = Stdio::null;
    auto out = run(c);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data, "");
    EXPECT_EQ(out->stderr_data, "to-err\n");
    EXPECT_TRUE(out->status.success());
}

TEST_P(ProcessRun, CaptureLimitDropsTheRestButLetsTheChildFinish) {
    auto out = run(sh("head -c 2000000 /dev/zero; echo done >&2"), {.max_capture = 1000});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data.size(), 1000u);
    EXPECT_TRUE(out->stdout_truncated);
    EXPECT_EQ(out->stderr_data, "done\n");
    EXPECT_FALSE(out->stderr_truncated);
}

std::set<std::string> pipe_links(pid_t pid) {
    std::set<std::string> links;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("pipe:"))
            links.insert(target.string());
    }
    return links;
}

std::string pipe_name(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

TEST(ProcessSpawn, ChildrenNeverInheritEachOthersPipes) {
    Command first("sleep", {"5"});
    first.stdin_mode = first.stdout_mode = first.stderr_mode = Stdio::pipe;
    auto a = proc::spawn(first);
    ASSERT_TRUE(a);
    const std::set<std::string> a_pipes{pipe_name(a->stdin_pipe().get()),
                                        pipe_name(a->stdout_pipe().get()),
                                        pipe_name(a->stderr_pipe().get())};
    Command second("sleep", {"5"});
    second.stdout_mode = Stdio::pipe;
    auto b = proc::spawn(second);
    ASSERT_TRUE(b);
    const auto b_pipes = pipe_links(b->id());
    EXPECT_EQ(b_pipes.count(pipe_name(b->stdout_pipe().get())), 1u);
    for (const auto& p : a_pipes)
        EXPECT_EQ(b_pipes.count(p), 0u) << p;
    for (const auto& p : a_pipes)
        EXPECT_EQ(pipe_links(a->id()).count(p), 1u) << p;

    ASSERT_TRUE(a->kill(SIGKILL));
    ASSERT_TRUE(b->kill(SIGKILL));
    auto sa = a->wait();
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->signal, SIGKILL);
    EXPECT_EQ(sa->code_or_minus_one(), -1);
    ASSERT_TRUE(b->wait());
}

TEST(ProcessSpawn, ConcurrentRunsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                auto out = proc::run(sh("printf %s \"$1\"; printf %s \"$1\" >&2", {word}));
                if (!out || out->stdout_data != word || out->stderr_data != word)
                    ++wrong;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessSpawn, DroppedChildIsReapedInTheBackground) {
    pid_t pid;
    {
        // Runs until its standard input closes, which only dropping the child does.
        Command c("sh", {"-c", "read line; sleep 0.2"});
        c.stdin_mode = Stdio::pipe;
        auto child = proc::spawn(c);
        ASSERT_TRUE(child);
        pid = child->id();
        auto early = child->try_wait();
        ASSERT_TRUE(early);
        EXPECT_FALSE(early->has_value());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zombie keeps its /proc entry until it is reaped; we must not reap it ourselves here.
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "runtime_test_support.hpp"

#include <dlfcn.h>
#include <spawn.h>

namespace {
// The threads that spawned a child while a test watches: this binary's posix_spawnp stands in
// front of the C library's.
std::mutex g_spawners_mutex;
std::set<std::thread::id>* g_spawners = nullptr;
}  // namespace

extern "C" int posix_spawnp(pid_t* pid, const char* file,
                            const posix_spawn_file_actions_t* file_actions,
                            const posix_spawnattr_t* attrp, char* const argv[],
                            char* const envp[]) {
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                         const posix_spawnattr_t*, char* const[], char* const[]);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "posix_spawnp"));
    {
        std::lock_guard lock(g_spawners_mutex);
        if (g_spawners != nullptr)
            g_spawners->insert(std::this_thread::get_id());
    }
    return real(pid, file, file_actions, attrp, argv, envp);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool reaped(pid_t pid) {
    // A zombie keeps its /proc entry until it is reaped.
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The contracts of the runner on the runtime, with the child's end learnt through its pidfd or
// through SIGCHLD.
class ProcessAsync : public ::testing::TestWithParam<ExitBy> {
  protected:
    ProcessAsync() : stand_in_(GetParam()) { stand_in_.used(); }

  private:
    PidfdStandIn stand_in_;
};

INSTANTIATE_TEST_SUITE_P(ExitBy, ProcessAsync,
                         ::testing::Values(ExitBy::pidfd, ExitBy::sigchld_no_pidfd,
                                           ExitBy::sigchld_pidfd_refused),
                         [](const auto& info) { return exit_by_name(info.param); });

TEST_P(ProcessAsync, ChildrenRunConcurrentlyOnTheRuntime) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Each child waits (up to 10 s) for the other's mark: both succeed only when they run at
    // the same time.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qelvor-handshake-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string wait_for =
        "touch \"$1/$2\"; i=0; while [ ! -e \"$1/$3\" ]; do i=$((i+1)); "
        "[ $i -gt 1000 ] && exit 9; sleep 0.01; done; ";
    platform::runtime::Runtime rt({.worker_threads = 1});
    auto [a, b] =
        rt.block_on([&]() -> boost::asio::awaitable<std::tuple<proc::ProcessResult<proc::Output>,
                                                               proc::ProcessResult<proc::Output>>> {
            Command first = sh(wait_for + "echo first", {dir.string(), "a", "b"});
            Command second = sh(wait_for + "echo second >&2; exit 4", {dir.string(), "b", "a"});
            auto both = proc::run_async(first) && proc::run_async(second);
            co_return co_await std::move(both);
        }());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->status.code, 0);
    EXPECT_EQ(a->stdout_data, "first\n");
    EXPECT_EQ(b->stderr_data, "second\n");
    EXPECT_EQ(b->status.code, 4);
}

// Far more children than any pool has threads, on a runtime of two threads whose blocking pool
// is kept busy: they all run at once, and none is spawned on the runtime's threads.
TEST_P(ProcessAsync, HundredsOfSlowChildrenHoldNoThread) {
    constexpr int kChildren = 200;
    // Each child leaves a mark and waits (up to 20 s) until more than the pool's threads and
    // eight more have left theirs: the first of them pass only when that many run at once.
    const std::size_t side_by_side = platform::runtime::blocking_pool_threads() + 9;
    const auto marks = std::filesystem::temp_directory_path() /
                       ("qelvor-side-by-side-" + std::to_string(::getpid()));
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(marks);
    platform::runtime::Runtime rt({.worker_threads = 2});
    std::atomic<bool> done{false};
    std::mutex mutex;
    int passed = 0;  // children that saw enough marks and ended well
    auto blocker = [&done] {
        while (!done)
            std::this_thread::sleep_for(5ms);
    };
    std::set<std::thread::id> spawners;
    std::set<std::thread::id> runtime_threads;
    {
        std::lock_guard lock(g_spawners_mutex);
        g_spawners = &spawners;
    }
    const auto started = std::chrono::steady_clock::now();
    rt.block_on([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<platform::runtime::TaskHandle> tasks;
        for (std::size_t i = 0; i < platform::runtime::blocking_pool_threads(); ++i) {
            tasks.push_back(platform::runtime::spawn(ex, [&]() -> asio::awaitable<void> {
                co_await platform::runtime::blocking(blocker);
            }));
        }
        for (int i = 0; i < kChildren; ++i) {
            tasks.push_back(platform::runtime::spawn(ex, [&, i]() -> asio::awaitable<void> {
                {
                    std::lock_guard lock(mutex);
                    runtime_threads.insert(std::this_thread::get_id());
                }
                Command c =
                    sh("d=$1; n=$2; k=$3; touch \"$d/$k\"; i=0; while :; do set -- \"$d\"/*; "
                       "[ $# -ge $n ] && break; i=$((i+1)); [ $i -gt 400 ] && exit 9; "
                       "sleep 0.05; done; sleep 1; printf %s \"$k\"",
                       {marks.string(), std::to_string(side_by_side), std::to_string(i)});
                auto out = co_await proc::run_async(c);
                {
                    std::lock_guard lock(mutex);
                    runtime_threads.insert(std::this_thread::get_id());
                }
                if (!out || !out->status.success())
                    co_return;
                if (out->stdout_data == std::to_string(i)) {
                    std::lock_guard lock(mutex);
                    ++passed;
                }
            }));
        }
        const auto finished = [&] {
            std::lock_guard lock(mutex);
            return passed == kChildren;
        };
        asio::steady_timer pause(ex);
        while (!finished() && std::chrono::steady_clock::now() - started < 60s) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        done = true;
        for (auto& t : tasks)
            co_await t.join();
    }());
    {
        std::lock_guard lock(g_spawners_mutex);
        g_spawners = nullptr;
    }
    std::filesystem::remove_all(marks);
    // Waited for on the pool's threads, no more than those threads could run at once, and the
    // first children would never see enough marks.
    EXPECT_EQ(passed, kChildren);
    // posix_spawn holds its thread until the child has replaced itself with the program, which
    // on a loaded machine takes a while: spawns on the runtime's own threads held all its tasks
    // for seconds. None runs there.
    EXPECT_FALSE(spawners.empty());
    for (const auto& id : spawners)
        EXPECT_EQ(runtime_threads.count(id), 0u) << "a child was spawned on a runtime thread";
}

TEST_P(ProcessAsync, TimeLimitKillsTheChild) {
    const auto started = std::chrono::steady_clock::now();
    auto out = runtime_test::run([]() -> asio::awaitable<proc::ProcessResult<proc::Output>> {
        proc::RunOptions options{.time_limit = 200ms};
        co_return co_await proc::run_async(sh("echo early; exec sleep 30"), std::move(options));
    });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    auto quick = runtime_test::run([]() -> asio::awaitable<proc::ProcessResult<proc::Output>> {
        proc::RunOptions options{.time_limit = 10s};
        co_return co_await proc::run_async(sh("echo fine"), std::move(options));
    });
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->stdout_data, "fine\n");
}

// A cancelled caller kills its child or leaves it running, as asked; either way it is reaped
// without a thread of its own waiting.
TEST_P(ProcessAsync, CancelledCallerKillsOrLeavesTheChild) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("qelvor-cancel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "kill_on_cancel" : "leave running");
        const auto pid_file = dir / (kill ? "killed" : "left");
        platform::runtime::Runtime rt({.worker_threads = 2});
        std::atomic<bool> aborted{false};
        pid_t pid = 0;
        rt.block_on([&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            auto task = platform::runtime::spawn(ex, [&]() -> asio::awaitable<void> {
                try {
                    // Killed, it goes at once; left running, it ends by itself a second later.
                    Command c = sh(
                        kill ? "echo $$ > \"$1\"; exec sleep 30" : "echo $$ > \"$1\"; exec sleep 1",
                        {pid_file.string()});
                    proc::RunOptions options{.kill_on_cancel = kill};
                    platform::discard(co_await proc::run_async(c, std::move(options)));
                } catch (const boost::system::system_error& e) {
                    aborted = e.code() == asio::error::operation_aborted;
                    throw;
                }
            });
            asio::steady_timer pause(ex);
            while (!std::filesystem::exists(pid_file) ||
                   std::filesystem::file_size(pid_file) == 0) {
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            std::ifstream(pid_file) >> pid;
            task.abort();
            co_await task.join();
            // The runtime lives on, so a child left running is reaped on it when it ends.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!reaped(pid) && std::chrono::steady_clock::now() < until) {
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }());
        EXPECT_TRUE(aborted);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(reaped(pid));
    }
    std::filesystem::remove_all(dir);
}

TEST_P(ProcessAsync, ChildThatIgnoresItsInputGivesWriteErrorAndIsReaped) {
    Command c = sh("exec 0<&-; echo bye >&2; exit 3");
    c.stdin_mode = Stdio::pipe;
    auto out = runtime_test::run([&]() -> asio::awaitable<proc::ProcessResult<proc::Output>> {
        proc::RunOptions options{.input = std::string(1 << 20, 'p')};
        co_return co_await proc::run_async(c, std::move(options));
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, proc::ProcessError::Stage::write_stdin);
    EXPECT_EQ(out.error().message(), "Broken pipe (os error 32)");
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
    EXPECT_EQ(errno, ECHILD);
}

bool zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Children the runner does not own (started elsewhere in the process) are never reaped by it,
// so their owner still learns how they ended.
TEST_P(ProcessAsync, LeavesOtherChildrenOfTheProcessAlone) {
    Command quick("sh", {"-c", "exit 7"});
    auto other = proc::spawn(quick);
    ASSERT_TRUE(other);
    for (int i = 0; i < 1000 && !zombie(other->id()); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(zombie(other->id()));

    constexpr int kRuns = 8;
    std::atomic<int> ok{0};
    runtime_test::run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<platform::runtime::TaskHandle> tasks;
        for (int i = 0; i < kRuns; ++i) {
            tasks.push_back(platform::runtime::spawn(ex, [&ok]() -> asio::awaitable<void> {
                Command c = sh("sleep 0.1; exit 3");
                auto out = co_await proc::run_async(c);
                if (out && out->status.code == 3)
                    ++ok;
            }));
        }
        for (auto& t : tasks)
            co_await t.join();
    });
    EXPECT_EQ(ok.load(), kRuns);
    auto status = other->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->code, 7);
}

TEST(ProcessSpawn, ArgumentWithNulIsRefusedBeforeAnythingRuns) {
    const auto marker =
        std::filesystem::temp_directory_path() / ("qelvor-nul-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string with_nul("a\0b", 3);
    const std::vector<Command> commands{
        Command("touch", {marker.string() + with_nul}),
        Command("touch", {marker.string(), with_nul}),
        Command("touch" + with_nul, {marker.string()}),
    };
    for (const auto& c : commands) {
        auto child = proc::spawn(c);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().stage, proc::ProcessError::Stage::arguments);
        EXPECT_EQ(child.error().message(), "an argument holds a NUL character");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessSpawn, HiddenVariablesNeverReachAChild) {
    ::setenv("QELVOR_TEST_SECRET", "s3cret", 1);
    ::setenv("QELVOR_TEST_KEPT", "plain", 1);
    proc::hide_from_children({"QELVOR_TEST_SECRET", "QELVOR_TEST_SECR"});
    auto out = proc::run(sh("env"));
    proc::hide_from_children({});
    auto again = proc::run(sh("env"));
    ::unsetenv("QELVOR_TEST_SECRET");
    ::unsetenv("QELVOR_TEST_KEPT");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data.find("s3cret"), std::string::npos);
    EXPECT_NE(out->stdout_data.find("QELVOR_TEST_KEPT=plain\n"), std::string::npos);
    EXPECT_NE(out->stdout_data.find("PATH="), std::string::npos);
    ASSERT_TRUE(again);
    EXPECT_NE(again->stdout_data.find("QELVOR_TEST_SECRET=s3cret\n"), std::string::npos);
}

// Whatever a variable is called, a child gets none whose value holds one of the agent's
// registered secrets or a URL with userinfo.
TEST(ProcessSpawn, NoChildEnvironmentHoldsARegisteredSecret) {
    platform::log::register_secret("Reg-S3cret-44");
    ::setenv("QELVOR_TEST_COPY", "prefix-Reg-S3cret-44-suffix", 1);
    ::setenv("QELVOR_TEST_URL", "http://fleet:B4ckend@127.0.0.1:1/api", 1);
    auto out = proc::run(sh("env"));
    ::unsetenv("QELVOR_TEST_COPY");
    ::unsetenv("QELVOR_TEST_URL");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data.find("Reg-S3cret-44"), std::string::npos) << out->stdout_data;
    EXPECT_EQ(out->stdout_data.find("B4ckend"), std::string::npos) << out->stdout_data;
    EXPECT_NE(out->stdout_data.find("PATH="), std::string::npos);
}

}  // namespace
