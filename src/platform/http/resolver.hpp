#pragma once
// Name look-ups on threads of their own (the HTTP engine's for its requests, the camera
// discovery's for device addresses), never on a thread of the runtime. Each name in flight has
// one thread, up to a small bound; a name past the bound fails at once rather than waiting
// behind names that stall. Requests for a name already being looked up share that answer. A
// request that gives up lets go of the look-up, which cannot be interrupted: its thread ends
// when the system answers, holding nothing of its callers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

// Names the HTTP engine of one io_context looks up at once.
inline constexpr std::size_t kResolverThreads = 4;

class Resolver {
  public:
    // The numeric addresses of a name, in the system's order; empty when it has none.
    using Done = std::function<void(const std::vector<std::string>& addresses)>;
    // The blocking look-up itself (the system's by default).
    using LookUp = std::function<std::vector<std::string>(const std::string& host)>;

    struct State;  // shared with the threads, which may outlive the resolver

    // A request's hold on its look-up: dropping it (or cancel()) gives the look-up up, and its
    // `done` is destroyed then. One already running may still return once.
    class Ticket {
      public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { cancel(); }
        void cancel() noexcept;

      private:
        friend class Resolver;
        Ticket(std::shared_ptr<State> state, std::string host, std::uint64_t id);
        std::shared_ptr<State> state_;
        std::string host_;
        std::uint64_t id_ = 0;
    };

    explicit Resolver(std::size_t max_threads = kResolverThreads, LookUp look_up = {});
    // close(): threads still inside a look-up end when it returns; their answers go nowhere.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // `done` runs on a thread of the resolver with the answer (inside this call, on the
    // caller's thread, when the system has no thread to give); it must only hand it on, and
    // must hold nothing that cannot be released on a foreign thread. Empty (and `done` never
    // runs) when `max_threads` other names are being looked up, or after close().
    [[nodiscard]] std::optional<Ticket> resolve(const std::string& host, Done done);

    // Drops every look-up asked for and waits for a `done` that is running: none runs after.
    // Idempotent; never from inside a `done`.
    void close();

    // Callers still waiting for an answer, and threads inside a look-up (for tests).
    std::size_t pending() const;
    std::size_t threads() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::http
