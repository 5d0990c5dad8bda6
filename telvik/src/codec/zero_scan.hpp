#pragma once
// Fast search for two consecutive zero bytes: the only place an Annex B start code (or a
// forbidden sequence) can begin. Coded slice data has single zero bytes every hundred bytes
// or so but pairs only at emulation-prevention sequences, so scanning for pairs directly
// avoids stopping at every zero.
#include <cstddef>
#include <cstdint>

namespace telvik::codec::zero_scan {

// The first i in [from, n - 1) with p[i] == 0 and p[i + 1] == 0, or n when there is none.
std::size_t find_zero_pair(const std::uint8_t* p, std::size_t from, std::size_t n);

namespace detail {
// The implementations behind find_zero_pair, for tests: scalar always; SSE2, AVX2 and
// AVX-512BW only on x86-64 (the last two only when the processor has them), else nullptr.
using Finder = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t);
Finder scalar_finder();
Finder sse2_finder();
Finder avx2_finder();
Finder avx512_finder();
}  // namespace detail

}  // namespace telvik::codec::zero_scan
