#include "event/subscribers/camera/decoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <cstring>
#include <limits>
#include <utility>

namespace event::subscribers::camera::decoder {

namespace {

platform::Error decoder_error(long native, std::optional<std::string_view> message = {}) {
    return platform::Error(openh264_error_text(native, message));
}

std::optional<Picture> picture_of(unsigned char* const planes[3], const SBufferInfo& info) {
    if (info.iBufferStatus != 1)
        return std::nullopt;
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    Picture p;
    p.y = planes[0];
    p.u = planes[1];
    p.v = planes[2];
    p.y_stride = b.iStride[0];
    p.uv_stride = b.iStride[1];
    p.width = b.iWidth;
    p.height = b.iHeight;
    return p;
}

// Saturating float to byte: truncation toward zero, negatives and NaN to 0, above 255 to 255.
inline std::uint8_t clamp_byte(float x) {
    if (!(x > 0.0f))
        return 0;
    if (x >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(x);
}

}  // namespace

std::string openh264_error_text(long native, std::optional<std::string_view> message) {
    const std::string user = message ? fmt::format("Some(\"{}\")", *message) : std::string("None");
    return fmt::format(
        "OpenH264 encountered an error. Native:{}. Decoding State:0. User Message:{}. Backtraces "
        "enabled.",
        native, user);
}

platform::Result<H264Decoder> H264Decoder::create() {
    ISVCDecoder* raw = nullptr;
    if (const long rc = WelsCreateDecoder(&raw); rc != 0 || raw == nullptr)
        return std::unexpected(decoder_error(rc != 0 ? rc : 1));
    H264Decoder d(raw);
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    if (const long rc = raw->Initialize(&param); rc != 0) {
        // Not initialised: destroy only.
        WelsDestroyDecoder(raw);
        d.decoder_ = nullptr;
        return std::unexpected(decoder_error(rc));
    }
    int quiet = 0;
    int threads = 0;
    int concealment = 0;
    for (auto [option, value] : {std::pair{DECODER_OPTION_TRACE_LEVEL, &quiet},
                                 std::pair{DECODER_OPTION_NUM_OF_THREADS, &threads},
                                 std::pair{DECODER_OPTION_ERROR_CON_IDC, &concealment}}) {
        if (const long rc = raw->SetOption(option, value); rc != 0)
            return std::unexpected(decoder_error(rc));
    }
    return d;
}

H264Decoder::H264Decoder(H264Decoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

H264Decoder& H264Decoder::operator=(H264Decoder&& other) noexcept {
    if (this != &other) {
        release();
        decoder_ = std::exchange(other.decoder_, nullptr);
    }
    return *this;
}

H264Decoder::~H264Decoder() {
    release();
}

void H264Decoder::release() {
    if (!decoder_)
        return;
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
    decoder_ = nullptr;
}

platform::Result<std::optional<Picture>> H264Decoder::decode(
    std::span<const std::uint8_t> annex_b) {
    if (annex_b.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(decoder_error(dsInvalidArgument));
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE rc = decoder_->DecodeFrameNoDelay(
        annex_b.data(), static_cast<int>(annex_b.size()), planes, &info);
    if (rc != dsErrorFree)
        return std::unexpected(decoder_error(rc));
    if (auto p = picture_of(planes, info))
        return p;

    int remaining = 0;
    if (const long grc =
            decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
        grc != 0)
        return std::unexpected(decoder_error(grc));
    if (remaining <= 0)
        return std::optional<Picture>{};

    unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
    SBufferInfo flush_info;
    std::memset(&flush_info, 0, sizeof flush_info);
    if (const DECODING_STATE frc = decoder_->FlushFrame(flushed, &flush_info); frc != dsErrorFree)
        return std::unexpected(decoder_error(frc));
    if (auto p = picture_of(flushed, flush_info))
        return p;
    return std::unexpected(decoder_error(
        0, "Buffer status invalid, we have outstanding frames but failed to flush them."));
}

bool rgb_size_fits(const Picture& p) {
    if (p.width < 0 || p.height < 0)
        return false;
    std::size_t row = 0;
    std::size_t size = 0;
    return !__builtin_mul_overflow(static_cast<std::size_t>(p.width), std::size_t{3}, &row) &&
           !__builtin_mul_overflow(row, static_cast<std::size_t>(p.height), &size);
}

void rgb_row(const Picture& p, int y, std::uint8_t* out) {
    const std::uint8_t* yr = p.y + static_cast<std::ptrdiff_t>(y) * p.y_stride;
    const std::uint8_t* ur = p.u + static_cast<std::ptrdiff_t>(y / 2) * p.uv_stride;
    const std::uint8_t* vr = p.v + static_cast<std::ptrdiff_t>(y / 2) * p.uv_stride;
    const auto w = static_cast<std::size_t>(p.width);
    for (std::size_t x = 0; x < w; ++x) {
        const float l = 1.1643835f * static_cast<float>(int{yr[x]} - 16);
        const float cu = static_cast<float>(int{ur[x / 2]} - 128);
        const float cv = static_cast<float>(int{vr[x / 2]} - 128);
        out[3 * x] = clamp_byte(l + 1.5960267f * cv);
        out[3 * x + 1] = clamp_byte(l - 0.39176223f * cu - 0.8129676f * cv);
        out[3 * x + 2] = clamp_byte(l + 2.017232f * cu);
    }
}

platform::Result<std::vector<std::uint8_t>> to_rgb(const Picture& p) {
    if (!rgb_size_fits(p))
        return platform::fail("decoded frame size mismatch");
    const auto w = static_cast<std::size_t>(p.width);
    std::vector<std::uint8_t> rgb(w * 3 * static_cast<std::size_t>(p.height), 0);
    for (int y = 0; y < p.height; ++y)
        rgb_row(p, y, rgb.data() + static_cast<std::size_t>(y) * w * 3);
    return rgb;
}

}  // namespace event::subscribers::camera::decoder
