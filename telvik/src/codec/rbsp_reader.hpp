#pragma once
// RBSP reading shared by the H.264 and H.265 parameter set parsers: byte sources (an in-memory
// RBSP, or a NAL unit body whose emulation-prevention bytes are dropped while reading) and the
// most-significant-bit-first reader with Exp-Golomb codes over either of them.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace telvik::codec::rbsp {

// ---------------------------------------------------------------------------------------------
// Errors of the bit reader.

struct BitReaderError {
    enum class Kind {
        EndOfData,          // the data ended inside the element
        ExpGolombTooLarge,  // 32 or more leading zero bits
        RemainingData,      // finish_rbsp: a one bit remains after the parse position
        MissingStopBit,     // finish_rbsp: no stop bit where it belongs
    };
    Kind kind = Kind::EndOfData;
    std::string_view element;  // the syntax element being read (static text)

    // "BitReaderError { element: \"...\", kind: EndOfData }"
    std::string debug() const;
};

// ---------------------------------------------------------------------------------------------
// Byte sources.

// An in-memory RBSP whose emulation-prevention bytes were removed already.
class SliceSource {
  public:
    SliceSource() = default;
    explicit SliceSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<std::uint8_t> next() {
        if (pos_ >= data_.size())
            return std::nullopt;
        return data_[pos_++];
    }
    // Bytes that may still come (an upper bound).
    std::size_t remaining_bound() const { return data_.size() - pos_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// A NAL unit body as received: the 0x03 of every 00 00 03 is dropped while reading.
class RbspByteReader {
  public:
    RbspByteReader() = default;
    explicit RbspByteReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<std::uint8_t> next() {
        for (;;) {
            if (pos_ >= data_.size())
                return std::nullopt;
            const std::uint8_t b = data_[pos_++];
            if (zeros_ >= 2 && b == 0x03) {
                zeros_ = 0;
                continue;
            }
            zeros_ = b == 0 ? zeros_ + 1 : 0;
            return b;
        }
    }
    // Bytes that may still come (an upper bound: emulation-prevention bytes are dropped).
    std::size_t remaining_bound() const { return data_.size() - pos_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    unsigned zeros_ = 0;
};

// Decodes a whole NAL unit into its RBSP: the header byte dropped, emulation prevention removed.
// Fails (with a reason) only on an empty NAL unit.
platform::Expected<std::vector<std::uint8_t>, std::string> decode_nal(
    std::span<const std::uint8_t> nal);

// ---------------------------------------------------------------------------------------------
// RBSP bit reader, most significant bit first.

template <typename Source>
class RbspBitReader {
  public:
    using Error = BitReaderError;
    template <typename T>
    using Result = platform::Expected<T, BitReaderError>;

    explicit RbspBitReader(Source source) : src_(std::move(source)) {}

    Result<bool> read_bool(std::string_view element) {
        auto b = read_bit();
        if (!b)
            return fail(BitReaderError::Kind::EndOfData, element);
        return *b;
    }

    // An unsigned value of `bits` bits (0 to 32).
    Result<std::uint32_t> read_u32(unsigned bits, std::string_view element) {
        assert(bits <= 32);
        std::uint32_t v = 0;
        for (unsigned i = 0; i < bits; ++i) {
            auto b = read_bit();
            if (!b)
                return fail(BitReaderError::Kind::EndOfData, element);
            v = (v << 1) | (*b ? 1u : 0u);
        }
        return v;
    }
    Result<std::uint16_t> read_u16(unsigned bits, std::string_view element) {
        assert(bits <= 16);
        auto v = read_u32(bits, element);
        if (!v)
            return std::unexpected(v.error());
        return static_cast<std::uint16_t>(*v);
    }
    Result<std::uint8_t> read_u8(unsigned bits, std::string_view element) {
        assert(bits <= 8);
        auto v = read_u32(bits, element);
        if (!v)
            return std::unexpected(v.error());
        return static_cast<std::uint8_t>(*v);
    }

    Result<void> skip(std::uint64_t bits, std::string_view element) {
        // A count from the bitstream can be huge: fail at once when the data cannot hold it.
        if (bits > bits_left_ + 8 * std::uint64_t{src_.remaining_bound()})
            return fail(BitReaderError::Kind::EndOfData, element);
        for (std::uint64_t i = 0; i < bits; ++i) {
            if (!read_bit())
                return fail(BitReaderError::Kind::EndOfData, element);
        }
        return {};
    }

    // ue(v): at most 31 leading zero bits, so the largest value is 2^32 - 2.
    Result<std::uint32_t> read_ue(std::string_view element) {
        unsigned zeros = 0;
        for (;;) {
            auto b = read_bit();
            if (!b)
                return fail(BitReaderError::Kind::EndOfData, element);
            if (*b)
                break;
            if (++zeros >= 32)
                return fail(BitReaderError::Kind::ExpGolombTooLarge, element);
        }
        if (zeros == 0)
            return 0u;
        auto suffix = read_u32(zeros, element);
        if (!suffix)
            return std::unexpected(suffix.error());
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *suffix);
    }

    // se(v): code numbers 0, 1, 2, 3, 4 map to 0, 1, -1, 2, -2.
    Result<std::int32_t> read_se(std::string_view element) {
        auto k = read_ue(element);
        if (!k)
            return std::unexpected(k.error());
        const std::uint64_t code = *k;
        if (code % 2 == 1)
            return static_cast<std::int32_t>((code + 1) / 2);
        return -static_cast<std::int32_t>(code / 2);
    }

    // Whether RBSP data other than the trailing bits remains (more_rbsp_data()).
    bool has_more_rbsp_data() const {
        RbspBitReader probe = *this;
        // Find the last one bit in the rest: more data exists if a one bit precedes it.
        bool seen_one = false;
        for (;;) {
            auto b = probe.read_bit();
            if (!b)
                return false;
            if (*b) {
                if (seen_one)
                    return true;
                seen_one = true;
            }
        }
    }

    // Consumes the reader: the next bit must be the stop bit and only zero bits may follow.
    Result<void> finish_rbsp() && {
        auto stop = read_bit();
        if (!stop)
            return fail(BitReaderError::Kind::EndOfData, "finish_rbsp");
        bool one_follows = false;
        // Remaining whole-byte check first from the bit buffer, then the source.
        while (bits_left_ > 0) {
            if (*read_bit())
                one_follows = true;
        }
        while (!one_follows) {
            auto byte = src_.next();
            if (!byte)
                break;
            if (*byte != 0)
                one_follows = true;
        }
        if (one_follows)
            return fail(BitReaderError::Kind::RemainingData, "finish_rbsp");
        if (!*stop)
            return fail(BitReaderError::Kind::MissingStopBit, "finish_rbsp");
        return {};
    }

  private:
    static std::unexpected<BitReaderError> fail(BitReaderError::Kind kind,
                                                std::string_view element) {
        return std::unexpected(BitReaderError{kind, element});
    }

    std::optional<bool> read_bit() {
        if (bits_left_ == 0) {
            auto b = src_.next();
            if (!b)
                return std::nullopt;
            cur_ = *b;
            bits_left_ = 8;
        }
        --bits_left_;
        return ((cur_ >> bits_left_) & 1) != 0;
    }

    Source src_;
    std::uint8_t cur_ = 0;
    unsigned bits_left_ = 0;
};

}  // namespace telvik::codec::rbsp
