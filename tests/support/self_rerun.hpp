#pragma once
// Runs one test of this test binary again as a child process, with more environment: for what a
// test cannot do in its own process (a mount namespace of its own, being killed). Everything the
// child needs is made at construction, before any fork: only exec follows it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace test_support {

class SelfRerun {
  public:
    // `test` is a --gtest_filter naming the one test to run; `extra_env` holds "NAME=value"
    // entries added to this process's environment.
    SelfRerun(const std::string& test, const std::vector<std::string>& extra_env)
        : filter_("--gtest_filter=" + test) {
        for (char** e = environ; *e; ++e)
            env_text_.emplace_back(*e);
        env_text_.insert(env_text_.end(), extra_env.begin(), extra_env.end());
        for (auto& e : env_text_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
        argv_ = {name_.data(), filter_.data(), nullptr};
    }
    SelfRerun(const SelfRerun&) = delete;
    SelfRerun& operator=(const SelfRerun&) = delete;

    // Starts a child with its standard output and error on `out_fd`: its pid, or -1.
    pid_t start(int out_fd) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(out_fd, STDERR_FILENO);
            ::execve("/proc/self/exe", argv_.data(), envp_.data());
            ::_exit(127);
        }
        return pid;
    }

    struct Run {
        int status = -1;     // as waitpid gives it; -1 when it could not be run
        std::string output;  // its standard output and error
    };

    // Runs a child to its end, its output kept in `out_path`.
    Run run(const std::filesystem::path& out_path) const {
        const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0)
            return {-1, "cannot open the child's output file"};
        const pid_t pid = start(out_fd);
        ::close(out_fd);
        Run result;
        if (pid < 0 || ::waitpid(pid, &result.status, 0) != pid)
            result.status = -1;
        result.output = read_file(out_path);
        return result;
    }

  private:
    std::string name_ = "test-child";
    std::string filter_;
    std::vector<std::string> env_text_;
    std::vector<char*> envp_;
    std::vector<char*> argv_;
};

}  // namespace test_support
