#pragma once
// The child process of a test peer (broker, backend, viewer): stopped and reaped when the peer
// stops it or goes out of scope, so no peer outlives its test.
#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
    //
    // A signal that comes while the peer is still starting can be lost (mosquitto installs its
    // handler, then sets its run flag afresh when its loop starts), so it is sent again each
    // second; a peer that outlasts kPatience is killed.
    void stop(int sig = SIGTERM) {
        if (!child_)
            return;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        auto next_send = start;
        for (;;) {
            if (clock::now() >= next_send) {
                platform::discard(child_->kill(clock::now() - start < kPatience ? sig : SIGKILL));
                if (sig != SIGKILL)
                    platform::discard(child_->kill(SIGCONT));
                next_send += std::chrono::seconds(1);
            }
            auto ended = child_->try_wait();
            if (!ended || *ended)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        child_.reset();
    }

  private:
    static constexpr std::chrono::seconds kPatience{20};
    std::optional<platform::process::Child> child_;
};

}  // namespace test_support
