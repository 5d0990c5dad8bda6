#pragma once
// The MP4 file of one recording segment: an ISO base media file with one H.264 video track.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/error.hpp"
#include "platform/mp4/writer.hpp"

namespace event::subscribers::camera::mp4_writer {

inline constexpr std::uint32_t kMovieTimescale = 1000;
inline constexpr std::uint32_t kTrackTimescale = 90000;  // the H.264 RTP clock
inline constexpr std::uint32_t kTrackId = 1;

// Creates (or truncates) the file, writes brand isom 512 {isom, iso2, avc1, mp41} and adds the
// video track (id 1, 90 kHz, "und"). `sps` and `pps` are bare NAL units.
platform::Result<platform::mp4::Writer> start_mp4_writer(const std::filesystem::path& path,
                                                         std::uint16_t width, std::uint16_t height,
                                                         std::vector<std::uint8_t> sps,
                                                         std::vector<std::uint8_t> pps);

// The same with the writer's 32-bit limit lowered (tests of the 64-bit forms).
platform::Result<platform::mp4::Writer> start_mp4_writer(const std::filesystem::path& path,
                                                         std::uint16_t width, std::uint16_t height,
                                                         std::vector<std::uint8_t> sps,
                                                         std::vector<std::uint8_t> pps,
                                                         std::uint64_t max32);

}  // namespace event::subscribers::camera::mp4_writer
