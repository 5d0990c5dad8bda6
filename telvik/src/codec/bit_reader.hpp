#pragma once
// Plain bit reader over a byte slice, most significant bit first (AAC AudioSpecificConfig,
// H.265 syntax helpers). Every read past the end fails with a text; nothing is consumed then.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace telvik::codec::bit_reader {

class BitReader {
  public:
    template <typename T>
    using Result = platform::Expected<T, std::string>;

    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    // Reads `bits` (0 to 64) bits as an unsigned number.
    Result<std::uint64_t> read_u64(unsigned bits);
    Result<std::uint32_t> read_u32(unsigned bits);
    Result<std::uint16_t> read_u16(unsigned bits);
    Result<std::uint8_t> read_u8(unsigned bits);
    Result<bool> read_bool();
    // Counts one bits up to the first zero bit (which is consumed).
    Result<std::uint32_t> read_unary();
    // Reads `count` whole bytes into `out`, from any bit position.
    Result<void> read_bytes(std::span<std::uint8_t> out);
    Result<void> skip(std::uint64_t bits);

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return total_bits() - pos_; }
    bool is_aligned() const { return pos_ % 8 == 0; }

  private:
    std::uint64_t total_bits() const { return static_cast<std::uint64_t>(data_.size()) * 8; }
    std::string not_enough(std::uint64_t requested) const;

    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

}  // namespace telvik::codec::bit_reader
