#include "platform/mp4/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::mp4 {

namespace {

// Big-endian box builder; boxes are opened and closed like brackets.
class Boxes {
  public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    void fourcc(std::string_view c) {
        for (std::size_t i = 0; i < 4; ++i)
            u8(i < c.size() ? static_cast<std::uint8_t>(c[i]) : ' ');
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

    void open(std::string_view type) {
        starts_.push_back(out_.size());
        u32(0);
        fourcc(type);
    }
    // A full box: version and 24 bits of flags after the type.
    void open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
        open(type);
        u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
    }
    void close() {
        const std::size_t start = starts_.back();
        starts_.pop_back();
        const auto size = static_cast<std::uint32_t>(out_.size() - start);
        for (int k = 0; k < 4; ++k)
            out_[start + static_cast<std::size_t>(k)] =
                static_cast<std::uint8_t>(size >> (8 * (3 - k)));
    }

    std::vector<std::uint8_t> take() && { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
    std::vector<std::size_t> starts_;
};

constexpr std::uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void matrix(Boxes& b) {
    for (std::uint32_t v : kUnityMatrix)
        b.u32(v);
}

// Duration in another timescale, rounded up so the movie never ends before its last sample.
std::uint64_t rescale(std::uint64_t d, std::uint32_t from, std::uint32_t to) {
    if (from == 0)
        return 0;
    const unsigned __int128 v = static_cast<unsigned __int128>(d) * to + (from - 1);
    return static_cast<std::uint64_t>(v / from);
}

// ISO 639-2/T as three 5-bit letters.
std::uint16_t packed_language(std::string_view lang) {
    if (lang.size() != 3)
        lang = "und";
    std::uint16_t v = 0;
    for (char c : lang)
        v = static_cast<std::uint16_t>((v << 5) | ((static_cast<unsigned>(c) - 0x60) & 0x1F));
    return v;
}

bool fourcc_ok(std::string_view s) {
    return s.size() == 4;
}

}  // namespace

Writer::Writer(Fd file, FileSettings settings, std::uint64_t max32, std::uint64_t mdat_at)
    : file_(std::move(file)),
      settings_(std::move(settings)),
      max32_(max32),
      mdat_at_(mdat_at),
      end_(0) {}

Result<Writer> Writer::start(Fd file, FileSettings settings, std::uint64_t max32) {
    if (!file.valid())
        return fail("no file to write to");
    if (!fourcc_ok(settings.major_brand))
        return fail("major brand must have four characters");
    for (const auto& b : settings.compatible_brands)
        if (!fourcc_ok(b))
            return fail("compatible brand must have four characters");
    if (settings.movie_timescale == 0)
        return fail("movie timescale must not be 0");

    Boxes head;
    head.open("ftyp");
    head.fourcc(settings.major_brand);
    head.u32(settings.minor_version);
    for (const auto& b : settings.compatible_brands)
        head.fourcc(b);
    head.close();
    std::vector<std::uint8_t> bytes = std::move(head).take();
    const std::uint64_t mdat_at = bytes.size();
    // A free box that a 64-bit mdat header takes over when the data grows past 4 GiB, then the
    // mdat header whose size is patched at the finish.
    Boxes b;
    b.u32(8);
    b.fourcc("free");
    b.u32(0);
    b.fourcc("mdat");
    const std::vector<std::uint8_t> tail = std::move(b).take();
    bytes.insert(bytes.end(), tail.begin(), tail.end());

    Writer w(std::move(file), std::move(settings), max32, mdat_at);
    // Written at once, so that a file that takes no data fails here.
    if (auto r = w.write_all(bytes); !r)
        return std::unexpected(std::move(r.error()));
    w.end_ = bytes.size();
    return w;
}

Result<std::uint32_t> Writer::add_track(TrackSettings settings) {
    if (finished_)
        return fail("file already finished");
    if (settings.avc.sps.size() < 4 || settings.avc.pps.empty())
        return fail("track needs an SPS of at least 4 bytes and a PPS");
    if (settings.avc.sps.size() > 0xFFFF || settings.avc.pps.size() > 0xFFFF)
        return fail("parameter set too long");
    if (settings.timescale == 0)
        return fail("track timescale must not be 0");
    if (!tracks_.empty() && !tracks_.back().sizes.empty())
        return fail("tracks must be added before the first sample");
    Track t;
    t.settings = std::move(settings);
    tracks_.push_back(std::move(t));
    return static_cast<std::uint32_t>(tracks_.size());
}

Result<void> Writer::write_sample(std::uint32_t track_id, const Sample& sample) {
    if (finished_)
        return fail("file already finished");
    if (track_id == 0 || track_id > tracks_.size())
        return fail(fmt::format("no track {}", track_id));
    if (sample.bytes.size() > 0xFFFFFFFFu)
        return fail("sample larger than 4 GiB");
    Track& t = tracks_[track_id - 1];
    if (t.sizes.size() >= 0xFFFFFFFFu)
        return fail("too many samples");
    const std::uint64_t offset = end_;
    if (auto r = append(sample.bytes); !r)
        return r;
    t.sizes.push_back(static_cast<std::uint32_t>(sample.bytes.size()));
    t.offsets.push_back(offset);
    const auto number = static_cast<std::uint32_t>(t.sizes.size());
    if (sample.sync)
        t.sync_samples.push_back(number);
    if (!t.durations.empty() && t.durations.back().value == sample.duration)
        ++t.durations.back().count;
    else
        t.durations.push_back({1, sample.duration});
    const auto ro = static_cast<std::uint32_t>(sample.rendering_offset);
    if (ro != 0)
        t.any_rendering_offset = true;
    if (!t.offsets_ctts.empty() && t.offsets_ctts.back().value == ro)
        ++t.offsets_ctts.back().count;
    else
        t.offsets_ctts.push_back({1, ro});
    t.duration += sample.duration;
    return {};
}

Result<void> Writer::finish() {
    if (finished_)
        return fail("file already finished");
    finished_ = true;
    const std::uint64_t mdat_size = end_ - (mdat_at_ + 8);  // header included
    const std::uint64_t mdat_end = end_;
    const std::vector<std::uint8_t> m = moov();
    if (auto r = append(m); !r)
        return r;
    if (auto r = flush(); !r)
        return r;
    if (mdat_size > max32_) {
        // size 1, then the 64-bit size, over the free box and the 32-bit header.
        const std::uint64_t large = mdat_end - mdat_at_;
        Boxes b;
        b.u32(1);
        b.fourcc("mdat");
        b.u64(large);
        const auto h = std::move(b).take();
        if (auto r = write_at(mdat_at_, h); !r)
            return r;
    } else {
        Boxes b;
        b.u32(static_cast<std::uint32_t>(mdat_size));
        const auto h = std::move(b).take();
        if (auto r = write_at(mdat_at_ + 8, h); !r)
            return r;
    }
    if (const int err = file_.close(); err != 0)
        return fail(fmt::format("close: {}", os_error_text(err)));
    return {};
}

Result<void> Writer::append(std::span<const std::uint8_t> data) {
    end_ += data.size();
    if (buffer_.size() + data.size() < kWriteBuffer) {
        if (buffer_.capacity() < kWriteBuffer)
            buffer_.reserve(kWriteBuffer);
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    // The buffer filled up and written, then whole buffers' worth straight from the sample.
    const std::size_t room = kWriteBuffer - buffer_.size();
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    if (auto r = flush(); !r)
        return r;
    data = data.subspan(room);
    const std::size_t whole = data.size() - data.size() % kWriteBuffer;
    if (auto r = write_all(data.first(whole)); !r)
        return r;
    const auto rest = data.subspan(whole);
    buffer_.insert(buffer_.end(), rest.begin(), rest.end());
    return {};
}

Result<void> Writer::flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
}

Result<void> Writer::write_all(std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(file_.get(), data.data() + off, data.size() - off);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return fail(fmt::format("write: {}", os_error_text(err)));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> Writer::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::pwrite(file_.get(), data.data() + off, data.size() - off,
                                   static_cast<off_t>(offset + off));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return fail(fmt::format("write: {}", os_error_text(err)));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

std::vector<std::uint8_t> Writer::moov() const {
    const std::uint32_t movie_ts = settings_.movie_timescale;
    std::uint64_t movie_duration = 0;
    for (const Track& t : tracks_)
        movie_duration =
            std::max(movie_duration, rescale(t.duration, t.settings.timescale, movie_ts));

    Boxes b;
    b.open("moov");

    const bool mvhd_v1 = movie_duration > 0xFFFFFFFFu;
    b.open_full("mvhd", mvhd_v1 ? 1 : 0, 0);
    if (mvhd_v1) {
        b.u64(0);
        b.u64(0);
        b.u32(movie_ts);
        b.u64(movie_duration);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(movie_ts);
        b.u32(static_cast<std::uint32_t>(movie_duration));
    }
    b.u32(0x00010000);  // rate 1.0
    b.u16(0x0100);      // volume 1.0
    b.zeros(10);
    matrix(b);
    b.zeros(24);  // pre_defined
    b.u32(static_cast<std::uint32_t>(tracks_.size() + 1));
    b.close();

    std::uint32_t id = 0;
    for (const Track& t : tracks_) {
        ++id;
        const TrackSettings& s = t.settings;
        const std::uint64_t track_duration = rescale(t.duration, s.timescale, movie_ts);
        b.open("trak");

        const bool tkhd_v1 = track_duration > 0xFFFFFFFFu;
        b.open_full("tkhd", tkhd_v1 ? 1 : 0, 0x3);  // enabled, in movie
        if (tkhd_v1) {
            b.u64(0);
            b.u64(0);
            b.u32(id);
            b.u32(0);
            b.u64(track_duration);
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(id);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(track_duration));
        }
        b.zeros(8);
        b.u16(0);  // layer
        b.u16(0);  // alternate group
        b.u16(0);  // volume: video
        b.u16(0);
        matrix(b);
        b.u32(std::uint32_t{s.avc.width} << 16);
        b.u32(std::uint32_t{s.avc.height} << 16);
        b.close();

        b.open("mdia");
        const bool mdhd_v1 = t.duration > 0xFFFFFFFFu;
        b.open_full("mdhd", mdhd_v1 ? 1 : 0, 0);
        if (mdhd_v1) {
            b.u64(0);
            b.u64(0);
            b.u32(s.timescale);
            b.u64(t.duration);
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(s.timescale);
            b.u32(static_cast<std::uint32_t>(t.duration));
        }
        b.u16(packed_language(s.language));
        b.u16(0);
        b.close();

        b.open_full("hdlr", 0, 0);
        b.u32(0);
        b.fourcc("vide");
        b.zeros(12);
        static constexpr std::string_view kName = "VideoHandler";
        b.bytes({reinterpret_cast<const std::uint8_t*>(kName.data()), kName.size()});
        b.u8(0);
        b.close();

        b.open("minf");
        b.open_full("vmhd", 0, 1);
        b.zeros(8);
        b.close();
        b.open("dinf");
        b.open_full("dref", 0, 0);
        b.u32(1);
        b.open_full("url ", 0, 1);  // media in this file
        b.close();
        b.close();
        b.close();

        b.open("stbl");
        b.open_full("stsd", 0, 0);
        b.u32(1);
        b.open("avc1");
        b.zeros(6);
        b.u16(1);  // data reference index
        b.zeros(16);
        b.u16(s.avc.width);
        b.u16(s.avc.height);
        b.u32(0x00480000);  // 72 dpi
        b.u32(0x00480000);
        b.u32(0);
        b.u16(1);     // frames per sample
        b.zeros(32);  // compressor name
        b.u16(0x0018);
        b.u16(0xFFFF);
        b.open("avcC");
        b.u8(1);
        b.u8(s.avc.sps[1]);
        b.u8(s.avc.sps[2]);
        b.u8(s.avc.sps[3]);
        b.u8(0xFF);  // 4-byte lengths
        b.u8(0xE1);  // one SPS
        b.u16(static_cast<std::uint16_t>(s.avc.sps.size()));
        b.bytes(s.avc.sps);
        b.u8(1);
        b.u16(static_cast<std::uint16_t>(s.avc.pps.size()));
        b.bytes(s.avc.pps);
        b.close();
        b.close();
        b.close();

        b.open_full("stts", 0, 0);
        b.u32(static_cast<std::uint32_t>(t.durations.size()));
        for (const Run& r : t.durations) {
            b.u32(r.count);
            b.u32(r.value);
        }
        b.close();

        // Without stss every sample is a sync sample.
        if (t.sync_samples.size() != t.sizes.size()) {
            b.open_full("stss", 0, 0);
            b.u32(static_cast<std::uint32_t>(t.sync_samples.size()));
            for (std::uint32_t n : t.sync_samples)
                b.u32(n);
            b.close();
        }

        if (t.any_rendering_offset) {
            b.open_full("ctts", 1, 0);  // signed offsets
            b.u32(static_cast<std::uint32_t>(t.offsets_ctts.size()));
            for (const Run& r : t.offsets_ctts) {
                b.u32(r.count);
                b.u32(r.value);
            }
            b.close();
        }

        b.open_full("stsc", 0, 0);
        if (t.sizes.empty()) {
            b.u32(0);
        } else {
            b.u32(1);
            b.u32(1);  // from the first chunk on
            b.u32(1);  // one sample per chunk
            b.u32(1);
        }
        b.close();

        b.open_full("stsz", 0, 0);
        b.u32(0);
        b.u32(static_cast<std::uint32_t>(t.sizes.size()));
        for (std::uint32_t z : t.sizes)
            b.u32(z);
        b.close();

        const bool wide = !t.offsets.empty() && t.offsets.back() > max32_;
        b.open_full(wide ? "co64" : "stco", 0, 0);
        b.u32(static_cast<std::uint32_t>(t.offsets.size()));
        for (std::uint64_t o : t.offsets) {
            if (wide)
                b.u64(o);
            else
                b.u32(static_cast<std::uint32_t>(o));
        }
        b.close();

        b.close();  // stbl
        b.close();  // minf
        b.close();  // mdia
        b.close();  // trak
    }
    b.close();  // moov
    return std::move(b).take();
}

}  // namespace platform::mp4
