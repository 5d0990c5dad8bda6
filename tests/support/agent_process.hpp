#pragma once
// Runs the built qelvor-client binary for end-to-end tests: its own environment, working
// directory and HOME in a temporary directory (so no stray env file is read), the fake programs
// of tests/support/fake_bin first on PATH, standard error captured to a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

class AgentProcess {
  public:
    explicit AgentProcess(std::map<std::string, std::string> env,
                          std::vector<std::string> args = {})
        : dir_("qelvor-agent") {
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(docker_dir());
        env.try_emplace("HOME", (dir_.path() / "home").string());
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
        std::vector<std::string> argv_strings{QELVOR_CLIENT_BIN};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string log = log_path().string();
        const std::string cwd = dir_.path().string();

        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDERR_FILENO);
                ::dup2(fd, STDOUT_FILENO);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~AgentProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    std::filesystem::path log_path() const { return dir_.path() / "agent.log"; }
    std::filesystem::path docker_dir() const { return dir_.path() / "docker"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string log() const {
        std::ifstream in(log_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::size_t count_in_log(std::string_view text) const {
        const std::string l = log();
        std::size_t n = 0;
        for (auto pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1))
            ++n;
        return n;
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
