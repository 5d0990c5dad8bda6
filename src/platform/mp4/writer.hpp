#pragma once
// ISO base media file writer for one or more AVC video tracks: ftyp, then the mdat as the samples
// come (its size patched at the finish), then the moov. Only the per-sample tables stay in memory
// (about 12 bytes a sample) and one write buffer of kWriteBuffer bytes: the file grows by writes
// of that size. An mdat or a chunk offset past 4 GiB switches to the 64-bit forms.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::mp4 {

struct FileSettings {
    std::string major_brand;  // four characters
    std::uint32_t minor_version = 0;
    std::vector<std::string> compatible_brands;  // four characters each
    std::uint32_t movie_timescale = 1000;
};

// H.264 configuration of a video track: bare SPS and PPS NAL units (no start code, no length).
struct AvcConfig {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
};

struct TrackSettings {
    AvcConfig avc;
    std::uint32_t timescale = 90000;
    std::string language = "und";  // ISO 639-2, three lower-case letters
};

// One sample: NAL units each preceded by a 4-byte big-endian length. Decoding times follow
// from the durations; `start_time` is the caller's record of where the sample sits.
struct Sample {
    std::uint64_t start_time = 0;  // track ticks
    std::uint32_t duration = 0;    // track ticks
    std::int32_t rendering_offset = 0;
    bool sync = false;
    std::span<const std::uint8_t> bytes;
};

class Writer {
  public:
    // Sizes and offsets above this use the 64-bit forms (lowered by tests).
    static constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
    // Bytes of samples gathered before they are written.
    static constexpr std::size_t kWriteBuffer = 256 * 1024;

    // Writes ftyp and the mdat header to `file`, which the writer owns from here on.
    static Result<Writer> start(Fd file, FileSettings settings, std::uint64_t max32 = kMax32);

    // The new track's id (1 for the first).
    Result<std::uint32_t> add_track(TrackSettings settings);

    // Appends the sample's bytes to the mdat. Samples of a track come in decoding order. A
    // failed write shows here or at the finish, whichever comes after it.
    Result<void> write_sample(std::uint32_t track_id, const Sample& sample);

    // Patches the mdat size, writes the moov and closes the file. Nothing may follow.
    Result<void> finish();

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;

  private:
    struct Run {
        std::uint32_t count;
        std::uint32_t value;
    };
    struct Track {
        TrackSettings settings;
        std::vector<std::uint32_t> sizes;
        std::vector<std::uint64_t> offsets;       // one chunk per sample
        std::vector<std::uint32_t> sync_samples;  // 1-based
        std::vector<Run> durations;
        std::vector<Run> offsets_ctts;  // rendering offsets, as two's complement
        bool any_rendering_offset = false;
        std::uint64_t duration = 0;  // sum of sample durations
    };

    Writer(Fd file, FileSettings settings, std::uint64_t max32, std::uint64_t mdat_at);
    Result<void> append(std::span<const std::uint8_t> data);
    Result<void> flush();
    Result<void> write_all(std::span<const std::uint8_t> data);
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> moov() const;

    Fd file_;
    FileSettings settings_;
    std::uint64_t max32_;
    std::uint64_t mdat_at_;  // offset of the 8-byte free box that a 64-bit mdat header takes over
    std::uint64_t end_;      // bytes of the file so far, the buffered ones included
    std::vector<std::uint8_t> buffer_;
    std::vector<Track> tracks_;
    bool finished_ = false;
};

}  // namespace platform::mp4
