#include "event/subscribers/camera/mp4_writer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace event::subscribers::camera::mp4_writer {

platform::Result<platform::mp4::Writer> start_mp4_writer(const std::filesystem::path& path,
                                                         std::uint16_t width, std::uint16_t height,
                                                         std::vector<std::uint8_t> sps,
                                                         std::vector<std::uint8_t> pps,
                                                         std::uint64_t max32) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(platform::os_error("failed to create segment file", err));
    }
    platform::mp4::FileSettings file{.major_brand = "isom",
                                     .minor_version = 512,
                                     .compatible_brands = {"isom", "iso2", "avc1", "mp41"},
                                     .movie_timescale = kMovieTimescale};
    auto writer = platform::mp4::Writer::start(platform::Fd(fd), std::move(file), max32);
    if (!writer)
        return std::unexpected(std::move(writer.error()).context("mp4 write_start"));
    platform::mp4::TrackSettings track{
        .avc = {.width = width, .height = height, .sps = std::move(sps), .pps = std::move(pps)},
        .timescale = kTrackTimescale,
        .language = "und"};
    auto id = writer->add_track(std::move(track));
    if (!id)
        return std::unexpected(std::move(id.error()).context("mp4 add_track"));
    return std::move(*writer);
}

platform::Result<platform::mp4::Writer> start_mp4_writer(const std::filesystem::path& path,
                                                         std::uint16_t width, std::uint16_t height,
                                                         std::vector<std::uint8_t> sps,
                                                         std::vector<std::uint8_t> pps) {
    return start_mp4_writer(path, width, height, std::move(sps), std::move(pps),
                            platform::mp4::Writer::kMax32);
}

}  // namespace event::subscribers::camera::mp4_writer
