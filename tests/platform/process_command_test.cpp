#include "platform/process/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

TEST(ProcessRun, ArgumentsReachTheChildVerbatim) {
    const auto marker =
        std::filesystem::temp_directory_path() / ("qelvor-pwned-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string hostile = "x; touch " + marker.string() + " $(id) `id` | cat && echo *";
    auto out = proc::run(sh(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)",
                            {hostile, "", "a  b", "*", "$HOME", "'\""}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data, "[" + hostile + "]\n[]\n[a  b]\n[*]\n[$HOME]\n['\"]\n");
    EXPECT_TRUE(out->status.success());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRun, ExitStatusAndSignals) {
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
        auto out = proc::run(sh(c.script));
        ASSERT_TRUE(out) << c.script;
        EXPECT_EQ(out->status.code, c.code) << c.script;
        EXPECT_EQ(out->status.signal, c.signal) << c.script;
        EXPECT_EQ(out->status.code_or_minus_one(), c.code.value_or(-1)) << c.script;
        EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
    }
}

TEST(ProcessRun, DrainsMegabytesOnBothStreamsWithoutStalling) {
    // stderr first: a runner that read stdout to its end before stderr would deadlock here.
    auto out =
        proc::run(sh("head -c 3000000 /dev/zero | tr '\\0' e >&2;"
                     "head -c 4000000 /dev/zero | tr '\\0' o;"
                     "head -c 1000000 /dev/zero | tr '\\0' e >&2"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data.size(), 4000000u);
    EXPECT_EQ(out->stderr_data.size(), 4000000u);
    EXPECT_EQ(out->stdout_data.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out->stderr_data.find_first_not_of('e'), std::string::npos);
    EXPECT_FALSE(out->stdout_truncated);
}

TEST(ProcessRun, StdinBytesAreWrittenThenClosed) {
    Command c("cat");
    c.stdin_mode = Stdio::pipe;
    c.stdout_mode = Stdio::pipe;
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 251);
    auto out = proc::run(c, {.input = big});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_data, big);

    // No bytes: standard input is closed at once and the child sees its end.
    auto empty = proc::run(c, {.input = std::string()});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stdout_data, "");
    auto none = proc::run(c);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->stdout_data, "");
}

TEST(ProcessRun, ChildThatIgnoresItsInputGivesWriteErrorAndIsReaped) {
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

TEST(ProcessRun, MissingProgramGivesTheSystemText) {
    auto out = proc::run(Command("qelvor-no-such-program-here", {"x"}));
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
    auto not_exec = proc::run(Command(plain.string()));
    std::filesystem::remove(plain);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error().os_error, EACCES);
}

TEST(ProcessRun, NullStreamsAreDiscardedOrEmpty) {
    Command c = sh("echo to-out; echo to-err >&2; cat");
    c.stdout_mode = Stdio::null;
    c.stdin_mode = Stdio::null;
    auto out = proc::run(c);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data, "");
    EXPECT_EQ(out->stderr_data, "to-err\n");
    EXPECT_TRUE(out->status.success());
}

TEST(ProcessRun, CaptureLimitDropsTheRestButLetsTheChildFinish) {
    auto out = proc::run(sh("head -c 2000000 /dev/zero; echo done >&2"), {.max_capture = 1000});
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
        Command c("sh", {"-c", "sleep 0.2"});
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

#include "platform/process/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

TEST(ProcessAsync, ChildrenRunOnTheBlockingPoolConcurrently) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Each child waits (up to 10 s) for the other's mark: both succeed only when they run at
    // the same time.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qelvor-handshake-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string wait_for =
        "touch \"$1/$2\"; i=0; while [ ! -e \"$1/$3\" ]; do i=$((i+1)); "
        "[ $i -gt 1000 ] && exit 9; sleep 0.01; done; ";
    platform::runtime::Runtime rt;
    auto [a, b] =
        rt.block_on([&]() -> boost::asio::awaitable<std::tuple<proc::ProcessResult<proc::Output>,
                                                               proc::ProcessResult<proc::Output>>> {
            Command first = sh(wait_for + "echo first", {dir.string(), "a", "b"});
            Command second = sh(wait_for + "echo second >&2; exit 4", {dir.string(), "b", "a"});
            co_return co_await (proc::run_async(first) && proc::run_async(second));
        }());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->status.code, 0);
    EXPECT_EQ(a->stdout_data, "first\n");
    EXPECT_EQ(b->stderr_data, "second\n");
    EXPECT_EQ(b->status.code, 4);
}

}  // namespace
