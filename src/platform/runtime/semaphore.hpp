#pragma once
// Counting semaphore shared between tasks (copies share the permits). Waiting acquirers are
// served first come, first served; a permit goes back when its Permit is dropped. A cancelled
// acquirer gives up its place (or passes on a permit it was just granted).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace platform::runtime {

namespace asio = boost::asio;

class Semaphore {
  public:
    // Larger permit counts are capped to this.
    static constexpr std::size_t max_permits = std::numeric_limits<std::uint32_t>::max();

    struct State;

    class Permit {
      public:
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);

    // Waits for a permit; throws operation_aborted when the task is cancelled.
    asio::awaitable<Permit> acquire() const;
    std::optional<Permit> try_acquire() const;
    std::size_t available() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
