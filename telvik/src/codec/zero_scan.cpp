#include "codec/zero_scan.hpp"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace telvik::codec::zero_scan {

namespace {

std::size_t scalar(const std::uint8_t* p, std::size_t i, std::size_t n) {
    for (; i + 1 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0)
            return i;
    }
    return n;
}

#if defined(__x86_64__)

// Bit k set when p[k] == 0 and p[k + 1] == 0, for k in [0, 16); reads 17 bytes.
inline unsigned pairs16(const std::uint8_t* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, b), _mm_setzero_si128())));
}

// SSE2 is part of x86-64, so this is the baseline.
std::size_t sse2(const std::uint8_t* p, std::size_t i, std::size_t n) {
    if (n - i < 17)
        return scalar(p, i, n);
    for (; i + 17 <= n; i += 16) {
        if (unsigned m = pairs16(p + i))
            return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    // The last block overlaps checked bytes; none of them starts a pair.
    const std::size_t last = n - 17;
    if (unsigned m = pairs16(p + last))
        return last + static_cast<std::size_t>(__builtin_ctz(m));
    return n;
}

__attribute__((target("avx2"))) inline __m256i pairs32(const std::uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    return _mm256_cmpeq_epi8(_mm256_or_si256(a, b), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline std::size_t first32(__m256i m) {
    return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(_mm256_movemask_epi8(m))));
}

__attribute__((target("avx2"))) std::size_t avx2(const std::uint8_t* p, std::size_t i,
                                                 std::size_t n) {
    if (n - i < 33)
        return sse2(p, i, n);
    for (; i + 129 <= n; i += 128) {
        const __m256i m0 = pairs32(p + i);
        const __m256i m1 = pairs32(p + i + 32);
        const __m256i m2 = pairs32(p + i + 64);
        const __m256i m3 = pairs32(p + i + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
        if (!_mm256_testz_si256(any, any)) {
            if (!_mm256_testz_si256(m0, m0))
                return i + first32(m0);
            if (!_mm256_testz_si256(m1, m1))
                return i + 32 + first32(m1);
            if (!_mm256_testz_si256(m2, m2))
                return i + 64 + first32(m2);
            return i + 96 + first32(m3);
        }
    }
    for (; i + 33 <= n; i += 32) {
        const __m256i m = pairs32(p + i);
        if (!_mm256_testz_si256(m, m))
            return i + first32(m);
    }
    if (i + 1 >= n)
        return n;
    const std::size_t last = n - 33;
    const __m256i m = pairs32(p + last);
    if (!_mm256_testz_si256(m, m))
        return last + first32(m);
    return n;
}

// Bit k set when p[k] == 0 and p[k + 1] == 0, for k in [0, 64); reads 65 bytes.
__attribute__((target("avx512f,avx512bw"))) inline std::uint64_t pairs64(const std::uint8_t* p) {
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 1);
    const __m512i o = _mm512_or_si512(a, b);
    return _mm512_testn_epi8_mask(o, o);
}

__attribute__((target("avx512f,avx512bw"))) std::size_t avx512(const std::uint8_t* p, std::size_t i,
                                                               std::size_t n) {
    if (n - i < 65)
        return avx2(p, i, n);
    for (; i + 257 <= n; i += 256) {
        const std::uint64_t m0 = pairs64(p + i);
        const std::uint64_t m1 = pairs64(p + i + 64);
        const std::uint64_t m2 = pairs64(p + i + 128);
        const std::uint64_t m3 = pairs64(p + i + 192);
        if ((m0 | m1 | m2 | m3) != 0) {
            if (m0)
                return i + static_cast<std::size_t>(__builtin_ctzll(m0));
            if (m1)
                return i + 64 + static_cast<std::size_t>(__builtin_ctzll(m1));
            if (m2)
                return i + 128 + static_cast<std::size_t>(__builtin_ctzll(m2));
            return i + 192 + static_cast<std::size_t>(__builtin_ctzll(m3));
        }
    }
    for (; i + 65 <= n; i += 64) {
        if (const std::uint64_t m = pairs64(p + i)) {
            return i + static_cast<std::size_t>(__builtin_ctzll(m));
        }
    }
    if (i + 1 >= n)
        return n;
    const std::size_t last = n - 65;
    if (const std::uint64_t m = pairs64(p + last)) {
        return last + static_cast<std::size_t>(__builtin_ctzll(m));
    }
    return n;
}

using detail::Finder;

bool has_avx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

Finder pick() {
    __builtin_cpu_init();
    if (has_avx512bw())
        return &avx512;
    return __builtin_cpu_supports("avx2") ? &avx2 : &sse2;
}

#endif

}  // namespace

namespace detail {
Finder scalar_finder() {
    return &scalar;
}
#if defined(__x86_64__)
Finder sse2_finder() {
    return &sse2;
}
Finder avx2_finder() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2 : nullptr;
}
Finder avx512_finder() {
    return has_avx512bw() ? &avx512 : nullptr;
}
#else
Finder sse2_finder() {
    return nullptr;
}
Finder avx2_finder() {
    return nullptr;
}
#endif
}  // namespace detail

std::size_t find_zero_pair(const std::uint8_t* p, std::size_t from, std::size_t n) {
    if (from + 1 >= n)
        return n;
#if defined(__x86_64__)
    static const Finder finder = pick();
    return finder(p, from, n);
#else
    return scalar(p, from, n);
#endif
}

}  // namespace telvik::codec::zero_scan
