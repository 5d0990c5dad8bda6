#pragma once
// The child process of a test peer (broker, backend, viewer): stopped and reaped when the peer
// stops it or goes out of scope, so no peer outlives its test.
#include <signal.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/process/command.hpp"

namespace test_support {

class ScopedChild {
  public:
    ScopedChild() = default;
    ~ScopedChild() { stop(); }
    ScopedChild(const ScopedChild&) = delete;
    ScopedChild& operator=(const ScopedChild&) = delete;

    void emplace(platform::process::Child child) { child_.emplace(std::move(child)); }
    // Starts `command` as the child; a refusal throws std::runtime_error("{what}: {reason}").
    void spawn(const platform::process::Command& command, const std::string& what) {
        auto child = platform::process::spawn(command);
        if (!child)
            throw std::runtime_error(what + ": " + child.error().message());
        child_.emplace(std::move(*child));
    }
    explicit operator bool() const { return child_.has_value(); }
    platform::process::Child* operator->() { return &*child_; }
    const platform::process::Child* operator->() const { return &*child_; }

    // Sends `sig` and waits until the child has ended; a no-op without one. SIGCONT first for a
    // signal it handles (a paused child cannot handle SIGTERM), but never before SIGKILL: a
    // paused broker that a test crashes must not run on and answer what it held.
    void stop(int sig = SIGTERM) {
        if (!child_)
            return;
        (void)child_->kill(sig);
        if (sig != SIGKILL)
            (void)child_->kill(SIGCONT);
        (void)child_->wait();
        child_.reset();
    }

  private:
    std::optional<platform::process::Child> child_;
};

}  // namespace test_support
