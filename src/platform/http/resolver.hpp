#pragma once
// Name look-ups on a small fixed number of threads of their own (the HTTP engine's for its
// requests, the camera discovery's for device addresses). A look-up that stalls holds one of
// them, never a thread per request (as libcurl's threaded resolver would) nor a thread of the
// runtime, and never holds up a shutdown: requests for a name already being looked up wait for
// that answer, the others for a free thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::http {

inline constexpr std::size_t kResolverThreads = 2;

class Resolver {
  public:
    // The numeric addresses of a name, in the system's order; empty when it has none.
    using Done = std::function<void(const std::vector<std::string>& addresses)>;

    Resolver();
    // Threads still inside a look-up end when it returns; their answers go nowhere.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // `done` runs on a thread of the resolver (inside this call, on the caller's thread, when the
    // resolver has none and the system refuses one); it must only hand the answer on.
    void resolve(const std::string& host, Done done);

    // Look-ups asked for and not yet answered, and threads started (for tests).
    std::size_t pending() const;
    std::size_t threads() const;

    struct State;  // shared with the threads, which may outlive the resolver

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::http
