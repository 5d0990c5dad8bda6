#pragma once
// The reader's input: a borrowed contiguous byte sequence with a read cursor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace telvik::rtsp::inputs {

class Contiguous {
  public:
    explicit Contiguous(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t consumed() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    std::span<const std::uint8_t> all() const { return data_; }

    // Takes the next n bytes; asking beyond the end is a programming error.
    std::span<const std::uint8_t> next_slice(std::size_t n);
    // Moves the cursor back to an earlier position of this input.
    void rewind_to(std::size_t pos);

    // Position (from the cursor) of the first remaining byte at or after `from` equal to any
    // of the given values.
    std::optional<std::size_t> find_byte(std::uint8_t a, std::size_t from = 0) const;
    std::optional<std::size_t> find_bytes2(std::uint8_t a, std::uint8_t b,
                                           std::size_t from = 0) const;
    std::optional<std::size_t> find_bytes3(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                           std::size_t from = 0) const;

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace telvik::rtsp::inputs
