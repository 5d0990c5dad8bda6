#pragma once
// An RTP timestamp extended to 64 bits, with the stream's start value and clock rate.
#include <cstdint>
#include <optional>
#include <string>

#include "telvik/format.hpp"

namespace telvik {

class Timestamp {
  public:
    // None when the clock rate is zero or timestamp - start does not fit in 64 bits.
    static std::optional<Timestamp> make(std::int64_t timestamp, std::uint32_t clock_rate,
                                         std::uint32_t start);

    std::int64_t timestamp() const { return timestamp_; }
    std::uint32_t start() const { return start_; }
    std::uint32_t clock_rate() const { return clock_rate_; }

    // Ticks since the start.
    std::int64_t elapsed() const { return timestamp_ - static_cast<std::int64_t>(start_); }
    // Normal play time in seconds.
    double elapsed_secs() const {
        return static_cast<double>(elapsed()) / static_cast<double>(clock_rate_);
    }
    // The same stream's timestamp `delta` ticks later; none on overflow.
    std::optional<Timestamp> try_add(std::uint64_t delta) const;

    // "{timestamp} (mod-2^32: {low 32 bits}), npt {:.3}"; debug form is identical.
    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const { fmt_display(out); }

    friend bool operator==(const Timestamp&, const Timestamp&) = default;

  private:
    Timestamp(std::int64_t ts, std::uint32_t rate, std::uint32_t start)
        : timestamp_(ts), start_(start), clock_rate_(rate) {}
    std::int64_t timestamp_;
    std::uint32_t start_;
    std::uint32_t clock_rate_;
};

}  // namespace telvik
