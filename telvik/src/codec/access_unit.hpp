#pragma once
// Pieces of access-unit assembly shared by the H.264 and H.265 depacketizers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace telvik::codec::access_unit {

inline constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Lost-packet counts saturate at the 16-bit maximum.
inline std::uint16_t add_loss(std::uint16_t a, std::uint16_t b) {
    const std::uint32_t sum = std::uint32_t{a} + b;
    return static_cast<std::uint16_t>(sum < 0xFFFF ? sum : 0xFFFF);
}

// A NAL unit's prefix in frame data: 00 00 00 01, or its length as 4-byte big-endian.
inline void put_prefix(std::vector<std::uint8_t>& out, bool start_codes, std::size_t length) {
    if (start_codes) {
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        return;
    }
    const auto v = static_cast<std::uint32_t>(length);
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), std::begin(be), std::end(be));
}

}  // namespace telvik::codec::access_unit
