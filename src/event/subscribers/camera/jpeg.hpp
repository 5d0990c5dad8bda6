#pragma once
// Baseline JFIF JPEG from packed 8-bit RGB with libjpeg-turbo: quality 75 (the standard's
// example tables scaled to 50 %), three components, no chroma subsampling.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace event::subscribers::camera::jpeg {

inline constexpr int kQuality = 75;

// The JPEG bytes of a width x height picture; `rgb` holds exactly width * height * 3 bytes.
platform::Result<std::vector<std::uint8_t>> encode_rgb(std::span<const std::uint8_t> rgb,
                                                       std::uint32_t width, std::uint32_t height);

// Encodes and writes the file, created with mode 0666 (before the umask) or truncated.
platform::Result<void> write_rgb(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> rgb, std::uint32_t width,
                                 std::uint32_t height);

// Fills RGB row `y` (width * 3 bytes) when the encoder asks for it, top to bottom; lets a
// picture be encoded without holding all of it in RGB.
using RowSource = std::function<void(std::uint32_t y, std::uint8_t* row)>;

platform::Result<std::vector<std::uint8_t>> encode_rows(const RowSource& rows, std::uint32_t width,
                                                        std::uint32_t height);
platform::Result<void> write_rows(const std::filesystem::path& path, const RowSource& rows,
                                  std::uint32_t width, std::uint32_t height);

}  // namespace event::subscribers::camera::jpeg
