#pragma once
// What the H.264 and H.265 code shares: the parameters a stream announces, and a tolerant RBSP
// bit reader for the parameter set parsers.
//
// Cameras often append bytes after the RBSP stop bit. The wrapped reader's finish_rbsp reports
// that as remaining data; this wrapper turns exactly that outcome into success and records it
// in a flag owned by the caller (who logs one warning per stream).
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/rbsp_reader.hpp"
#include "platform/log.hpp"
#include "telvik/format.hpp"

namespace telvik::codec::h26x {

// The parameters of the stream's format-specific parameters, read by `parse`. Bad ones are
// logged and ignored: the parameter sets in the stream itself will do.
template <typename Parse>
auto announced_parameters(std::string_view codec, std::string_view log_target,
                          std::optional<std::string_view> fmtp, Parse parse)
    -> std::optional<typename decltype(parse(std::string_view()))::value_type> {
    if (!fmtp)
        return std::nullopt;
    auto p = parse(*fmtp);
    if (p)
        return std::move(*p);
    LOG_WARN(log_target, "Ignoring bad {} format-specific-params {}: {}", codec, debug_str(*fmtp),
             p.error());
    return std::nullopt;
}

template <typename Inner>
class TolerantBitReader {
  public:
    using Error = rbsp::BitReaderError;
    template <typename T>
    using Result = platform::Expected<T, Error>;

    TolerantBitReader(Inner inner, bool& trailing_data_seen)
        : inner_(std::move(inner)), trailing_data_seen_(&trailing_data_seen) {}

    Result<bool> read_bool(std::string_view e) { return inner_.read_bool(e); }
    Result<std::uint32_t> read_u32(unsigned bits, std::string_view e) {
        return inner_.read_u32(bits, e);
    }
    Result<std::uint16_t> read_u16(unsigned bits, std::string_view e) {
        return inner_.read_u16(bits, e);
    }
    Result<std::uint8_t> read_u8(unsigned bits, std::string_view e) {
        return inner_.read_u8(bits, e);
    }
    Result<void> skip(std::uint64_t bits, std::string_view e) { return inner_.skip(bits, e); }
    Result<std::uint32_t> read_ue(std::string_view e) { return inner_.read_ue(e); }
    Result<std::int32_t> read_se(std::string_view e) { return inner_.read_se(e); }
    bool has_more_rbsp_data() const { return inner_.has_more_rbsp_data(); }

    Result<void> finish_rbsp() && {
        auto r = std::move(inner_).finish_rbsp();
        if (!r && r.error().kind == Error::Kind::RemainingData) {
            *trailing_data_seen_ = true;
            return {};
        }
        return r;
    }

  private:
    Inner inner_;
    bool* trailing_data_seen_;
};

// The two wrapped reader kinds in use.
using SliceBitReader = rbsp::RbspBitReader<rbsp::SliceSource>;
using NalBodyBitReader = rbsp::RbspBitReader<rbsp::RbspByteReader>;

}  // namespace telvik::codec::h26x
