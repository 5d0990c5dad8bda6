#pragma once
// The start-up wait of a test peer's child: until the peer is ready (its port accepts, its
// ready file is there, it reports a frame), the child ended, or the deadline passed. The peer
// says in its own words which of them happened.
#include <signal.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/scoped_child.hpp"

namespace test_support {

enum class PeerStart { ready, ended, timed_out };

// Asks `ready` every `poll`. A child that is not ready is stopped: one that has not answered by
// the deadline may hang where it cannot handle SIGTERM, so it is killed.
inline PeerStart wait_for_start(ScopedChild& child, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& ready,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    for (;;) {
        if (ready())
            return PeerStart::ready;
        auto status = child->try_wait();
        if (!status || status->has_value()) {
            child.stop();
            return PeerStart::ended;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            child.stop(SIGKILL);
            return PeerStart::timed_out;
        }
        std::this_thread::sleep_for(poll);
    }
}

// The same within `limit` from now.
inline PeerStart wait_for_start(ScopedChild& child, std::chrono::steady_clock::duration limit,
                                const std::function<bool()>& ready) {
    return wait_for_start(child, std::chrono::steady_clock::now() + limit, ready);
}

// The same, throwing std::runtime_error with the peer's text for an end or a time-out.
inline void start_within(ScopedChild& child, std::chrono::steady_clock::duration limit,
                         const std::function<bool()>& ready, const std::string& ended,
                         const std::string& timed_out) {
    switch (wait_for_start(child, limit, ready)) {
        case PeerStart::ready:
            return;
        case PeerStart::ended:
            throw std::runtime_error(ended);
        case PeerStart::timed_out:
            throw std::runtime_error(timed_out);
    }
}

}  // namespace test_support
