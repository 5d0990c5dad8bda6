#pragma once
// Small helpers shared by the readers of system figures.
#include <cstdint>

namespace event::subscribers::system::scan {

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return UINT64_MAX;
    return r;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

}  // namespace event::subscribers::system::scan
