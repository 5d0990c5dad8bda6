#include "codec/bit_reader.hpp"

#include <fmt/format.h>

namespace telvik::codec::bit_reader {

std::string BitReader::not_enough(std::uint64_t requested) const {
    return fmt::format("bit reader: requested {} bits with only {}/{} bits left (position {})",
                       requested, remaining(), total_bits(), pos_);
}

BitReader::Result<std::uint64_t> BitReader::read_u64(unsigned bits) {
    if (bits > 64)
        return std::unexpected(fmt::format("bit reader: cannot read {} bits", bits));
    if (bits > remaining())
        return std::unexpected(not_enough(bits));
    std::uint64_t v = 0;
    unsigned left = bits;
    while (left > 0) {
        const std::uint8_t byte = data_[pos_ / 8];
        const unsigned offset = pos_ % 8;
        const unsigned avail = 8 - offset;
        const unsigned take = left < avail ? left : avail;
        const unsigned shift = avail - take;
        const std::uint8_t chunk = static_cast<std::uint8_t>((byte >> shift) & ((1u << take) - 1));
        v = (v << take) | chunk;
        pos_ += take;
        left -= take;
    }
    return v;
}

BitReader::Result<std::uint32_t> BitReader::read_u32(unsigned bits) {
    if (bits > 32)
        return std::unexpected(fmt::format("bit reader: cannot read {} bits into 32", bits));
    auto v = read_u64(bits);
    if (!v)
        return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

BitReader::Result<std::uint16_t> BitReader::read_u16(unsigned bits) {
    if (bits > 16)
        return std::unexpected(fmt::format("bit reader: cannot read {} bits into 16", bits));
    auto v = read_u64(bits);
    if (!v)
        return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
}

BitReader::Result<std::uint8_t> BitReader::read_u8(unsigned bits) {
    if (bits > 8)
        return std::unexpected(fmt::format("bit reader: cannot read {} bits into 8", bits));
    auto v = read_u64(bits);
    if (!v)
        return std::unexpected(v.error());
    return static_cast<std::uint8_t>(*v);
}

BitReader::Result<bool> BitReader::read_bool() {
    auto v = read_u64(1);
    if (!v)
        return std::unexpected(v.error());
    return *v != 0;
}

BitReader::Result<std::uint32_t> BitReader::read_unary() {
    const std::uint64_t start = pos_;
    std::uint32_t count = 0;
    for (;;) {
        auto b = read_bool();
        if (!b) {
            pos_ = start;
            return std::unexpected(b.error());
        }
        if (!*b)
            return count;
        ++count;
    }
}

BitReader::Result<void> BitReader::read_bytes(std::span<std::uint8_t> out) {
    const std::uint64_t need = static_cast<std::uint64_t>(out.size()) * 8;
    if (need > remaining())
        return std::unexpected(not_enough(need));
    for (auto& b : out)
        b = static_cast<std::uint8_t>(*read_u64(8));
    return {};
}

BitReader::Result<void> BitReader::skip(std::uint64_t bits) {
    if (bits > remaining())
        return std::unexpected(not_enough(bits));
    pos_ += bits;
    return {};
}

}  // namespace telvik::codec::bit_reader
