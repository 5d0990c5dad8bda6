#pragma once
// Runs the built qelvor-client binary for end-to-end tests: its own environment, working
// directory, HOME and TMPDIR in a temporary directory (so no stray env file is read and nothing
// is left behind), the fake programs of tests/support/fake_bin first on PATH, standard error
// captured to a file. The agent runs in a mount namespace of its own whose /run (and so
// /var/run) is the directory's "run": the readiness marker and whatever else it keeps there stay
// in the test's directory. Where such a namespace cannot be made, a test that runs the agent is
// skipped with the reason (QELVOR_SKIP_WITHOUT_PRIVATE_RUN in its set-up).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// Whether the process runs now (a zombie or a reaped one does not).
inline bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The process id of the first call of the fake docker with this verb, 0 while there is none.
inline pid_t fake_docker_pid(const std::filesystem::path& docker_dir, const std::string& verb) {
    std::ifstream in(docker_dir / "pids");
    pid_t p;
    for (std::string v; in >> p >> v;)
        if (v == verb)
            return p;
    return 0;
}

namespace private_run {

// What a forked child needs to enter its namespace, made before the fork: the child may only
// make system calls.
struct Plan {
    std::string run_dir;
    std::string uid_map, gid_map;  // for a user namespace, when not root
};

inline Plan plan(const std::filesystem::path& run_dir) {
    return {run_dir.string(), "0 " + std::to_string(::geteuid()) + " 1\n",
            "0 " + std::to_string(::getegid()) + " 1\n"};
}

inline bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the forked child: a mount namespace of its own (inside a user namespace of its own when it
// lacks the privilege) with `plan.run_dir` bound on /run. The failed step, or nullptr.
inline const char* enter(const Plan& plan) {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::geteuid() == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "unshare";
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", plan.uid_map) ||
            !write_file("/proc/self/gid_map", plan.gid_map))
            return "mapping the user namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "making the mounts private";
    if (::mount(plan.run_dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
        return "binding /run";
    return nullptr;
}

// Reports a failed step and its errno ("step errno") to the parent through `fd`, and ends the
// child.
[[noreturn]] inline void fail(int fd, const char* step) {
    int e = errno;
    char digits[16];
    std::size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + e % 10);
        e /= 10;
    } while (e > 0 && n > 1);
    digits[--n] = ' ';
    (void)!::write(fd, step, std::strlen(step));
    (void)!::write(fd, digits + n, sizeof digits - n);
    ::_exit(125);
}

// What the child reported before its exec, as "step: reason"; empty when the exec went through.
inline std::string report(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    const auto space = out.rfind(' ');
    if (space == std::string::npos)
        return out;
    return out.substr(0, space) + ": " + std::strerror(std::stoi(out.substr(space + 1)));
}

// Why an agent cannot get a /run of its own here, or nothing when it can; found out once.
inline const std::optional<std::string>& unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        TempDir dir("qelvor-private-run");
        const Plan p = plan(dir.path());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::string("pipe failed");
        const pid_t pid = ::fork();
        if (pid < 0)
            return std::string("fork failed");
        if (pid == 0) {
            ::close(fds[0]);
            if (const char* step = enter(p))
                fail(fds[1], step);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string failed = report(fds[0]);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!failed.empty())
            return "cannot give the agent a /run of its own (" + failed + ")";
        return std::nullopt;
    }();
    return why;
}

}  // namespace private_run

// Another user for the agent (root only): its directory is handed over to that user, and the
// user's threads may be held to a number (RLIMIT_NPROC counts every thread of the user).
struct RunAs {
    uid_t uid;
    gid_t gid;
    std::optional<rlim_t> max_threads;
};

class AgentProcess {
  public:
    // `program` is the agent, or a script that runs it (scripts/demo).
    explicit AgentProcess(std::map<std::string, std::string> env,
                          std::vector<std::string> args = {},
                          std::string program = QELVOR_CLIENT_BIN,
                          std::optional<RunAs> as = std::nullopt)
        : dir_("qelvor-agent") {
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "tmp");
        std::filesystem::create_directories(run_dir());
        std::filesystem::create_directories(docker_dir());
        if (as) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
                if (::chown(e.path().c_str(), as->uid, as->gid) != 0)
                    throw std::runtime_error("chown failed for " + e.path().string());
            if (::chown(dir_.path().c_str(), as->uid, as->gid) != 0)
                throw std::runtime_error("chown failed for " + dir_.path().string());
        }
        env.try_emplace("HOME", (dir_.path() / "home").string());
        env.try_emplace("TMPDIR", (dir_.path() / "tmp").string());
        env.try_emplace("PATH", std::string(QELVOR_SUPPORT_DIR) + "/fake_bin:" + getenv_or("PATH"));
        env.try_emplace("FAKE_DOCKER_DIR", docker_dir().string());
        env.try_emplace("QELVOR_STATE_DIR", (dir_.path() / "state").string());
        env.try_emplace("QELVOR_SPOOL_DIR", (dir_.path() / "spool").string());
        env.try_emplace("QELVOR_LOG_STYLE", "never");
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env)
            env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{std::move(program)};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string log = log_path().string();
        const std::string cwd = dir_.path().string();
        const private_run::Plan plan = private_run::plan(run_dir());
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");

        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(report[0]);
            if (const char* step = private_run::enter(plan))
                private_run::fail(report[1], step);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
                ::dup2(fd, STDOUT_FILENO);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
            const rlim_t most = as && as->max_threads ? *as->max_threads : RLIM_INFINITY;
            const rlimit threads{most, most};
            if (as && as->max_threads && ::setrlimit(RLIMIT_NPROC, &threads) != 0)
                private_run::fail(report[1], "limiting the threads");
            if (as &&
                (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
                private_run::fail(report[1], "changing the user");
            if (::chdir(cwd.c_str()) != 0)
                private_run::fail(report[1], "chdir");
            ::execve(argv[0], argv.data(), envp.data());
            private_run::fail(report[1], "execve");
        }
        ::close(report[1]);
        if (const std::string failed = private_run::report(report[0]); !failed.empty()) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = 125;
            throw std::runtime_error("cannot start the agent: " + failed);
        }
    }
    ~AgentProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        // Docker calls the killed agent left running would go on writing into the directory.
        std::ifstream in(docker_dir() / "pids");
        pid_t p;
        for (std::string verb; in >> p >> verb;) {
            std::ifstream cmdline("/proc/" + std::to_string(p) + "/cmdline");
            std::string args((std::istreambuf_iterator<char>(cmdline)), {});
            if (args.find("fake_bin/docker") != std::string::npos)
                ::kill(p, SIGKILL);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    std::filesystem::path log_path() const { return dir_.path() / "agent.log"; }
    std::filesystem::path docker_dir() const { return dir_.path() / "docker"; }
    // The agent's /run.
    std::filesystem::path run_dir() const { return dir_.path() / "run"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string log() const { return read_file(log_path()); }
    std::size_t count_in_log(std::string_view text) const {
        const std::string l = log();
        std::size_t n = 0;
        for (auto pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1))
            ++n;
        return n;
    }
    // The log's lines that hold `text`, for failure messages.
    std::string log_lines_with(std::string_view text) const {
        std::istringstream in(log());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                out += line + "\n";
        return out;
    }
    bool wait_for_log(std::string_view text, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (count_in_log(text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The argument vectors the fake docker received, one JSON array text per call.
    std::vector<std::string> docker_calls() const {
        std::ifstream in(docker_dir() / "calls.jsonl");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // Waits for the exit; the exit code, or 128 + signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

  private:
    static std::string getenv_or(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "/usr/bin:/bin";
    }
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace test_support

// First statement of the set-up of a test that runs the agent.
#define QELVOR_SKIP_WITHOUT_PRIVATE_RUN()                                         \
    do {                                                                          \
        if (const auto& qelvor_why_ = ::test_support::private_run::unavailable()) \
            GTEST_SKIP() << *qelvor_why_;                                         \
    } while (0)
