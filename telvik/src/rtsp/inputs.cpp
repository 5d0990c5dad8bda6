#include "rtsp/inputs.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telvik::rtsp::inputs {

namespace {

std::optional<std::size_t> scan(const std::uint8_t* p, std::size_t n, std::uint8_t x,
                                std::uint8_t y, std::uint8_t z) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(x));
    const __m128i b = _mm_set1_epi8(static_cast<char>(y));
    const __m128i c = _mm_set1_epi8(static_cast<char>(z));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                        _mm_cmpeq_epi8(v, c));
        const int mask = _mm_movemask_epi8(eq);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i)
        if (p[i] == x || p[i] == y || p[i] == z)
            return i;
    return std::nullopt;
}

}  // namespace

std::span<const std::uint8_t> Contiguous::next_slice(std::size_t n) {
    if (n > remaining()) {
        std::fputs("Contiguous::next_slice beyond the input\n", stderr);
        std::abort();
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

void Contiguous::rewind_to(std::size_t pos) {
    if (pos > data_.size())
        std::abort();
    pos_ = pos;
}

std::optional<std::size_t> Contiguous::find_byte(std::uint8_t a, std::size_t from) const {
    if (from >= remaining())
        return std::nullopt;
    const auto* base = data_.data() + pos_ + from;
    const void* hit = std::memchr(base, a, remaining() - from);
    if (!hit)
        return std::nullopt;
    return from + static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
}

std::optional<std::size_t> Contiguous::find_bytes2(std::uint8_t a, std::uint8_t b,
                                                   std::size_t from) const {
    return find_bytes3(a, b, b, from);
}

std::optional<std::size_t> Contiguous::find_bytes3(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                                   std::size_t from) const {
    if (from >= remaining())
        return std::nullopt;
    auto r = scan(data_.data() + pos_ + from, remaining() - from, a, b, c);
    if (!r)
        return std::nullopt;
    return from + *r;
}

}  // namespace telvik::rtsp::inputs
