#pragma once
// H.264 access units to pictures with OpenH264, and the pictures to packed RGB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

class ISVCDecoder;

namespace event::subscribers::camera::decoder {

// "OpenH264 encountered an error. Native:{}. Decoding State:0. User Message:{}. Backtraces
// enabled." with `None` or `Some("message")`; `native` is 0 for a message-only error.
std::string openh264_error_text(long native, std::optional<std::string_view> message = {});

// One decoded I420 picture; the planes belong to the decoder and stay valid until its next
// decode call.
struct Picture {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int y_stride = 0;
    int uv_stride = 0;
    int width = 0;
    int height = 0;
};

// One OpenH264 decoder on the calling thread, quiet and without error concealment. Move-only.
class H264Decoder {
  public:
    // The error carries the OpenH264 error text of the failing call.
    static platform::Result<H264Decoder> create();

    H264Decoder(H264Decoder&& other) noexcept;
    H264Decoder& operator=(H264Decoder&& other) noexcept;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;
    ~H264Decoder();

    // Decodes one whole Annex B access unit. When it yields no picture but the decoder holds
    // frames back for reordering (a High-profile keyframe does), they are flushed. Nothing when
    // no picture came out and nothing is held back.
    platform::Result<std::optional<Picture>> decode(std::span<const std::uint8_t> annex_b);

  private:
    explicit H264Decoder(ISVCDecoder* d) : decoder_(d) {}
    void release();
    ISVCDecoder* decoder_ = nullptr;
};

// BT.601 limited range to 8-bit RGB (rows top down, R G B, no padding), each chroma sample
// shared by a 2x2 block. "decoded frame size mismatch" when the size is negative or
// width * 3 * height overflows.
platform::Result<std::vector<std::uint8_t>> to_rgb(const Picture& picture);

// Row `y` of the same conversion into `out` (width * 3 bytes), so a picture can be converted
// strip by strip without holding all of it in RGB.
void rgb_row(const Picture& picture, int y, std::uint8_t* out);

// Whether width * 3 * height fits in memory sizes (and neither is negative).
bool rgb_size_fits(const Picture& picture);

}  // namespace event::subscribers::camera::decoder
