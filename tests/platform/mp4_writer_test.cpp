// The MP4 writer judged by ffprobe and ffmpeg: container facts, packet times and flags, the
// stored bytes of every sample, the 64-bit forms past a (lowered) 4 GiB threshold, an empty
// track, and its errors.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/mp4/writer.hpp"
#include "support/h264_units.hpp"
#include "support/mp4_check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mp4 = platform::mp4;
using test_support::Packet;

struct Frame {
    std::int64_t timestamp = 0;
    bool is_random_access_point = false;
    std::vector<std::uint8_t> data;
};

const test_support::BasicStream<Frame>& baseline() {
    static const auto s = [] {
        std::ifstream in(std::filesystem::path(QELVOR_FIXTURES_DIR) / "h264/baseline_640x360.h264",
                         std::ios::binary);
        std::vector<std::uint8_t> es{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
        return test_support::split_annex_b<Frame>(es);
    }();
    return s;
}

platform::Fd create(const std::filesystem::path& p) {
    return platform::Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

mp4::FileSettings file_settings() {
    return {.major_brand = "isom",
            .minor_version = 512,
            .compatible_brands = {"isom", "iso2", "avc1", "mp41"},
            .movie_timescale = 1000};
}

mp4::TrackSettings track_settings() {
    const auto& s = baseline();
    return {.avc = {.width = 640, .height = 360, .sps = s.sps, .pps = s.pps},
            .timescale = 90000,
            .language = "und"};
}

// The fixture's frames, each followed by a filler NAL unit of `filler(i)` bytes when given: large
// samples that cross the writer's buffer at every offset, some more than twice its size.
std::vector<Frame> frames_with_filler(std::size_t (*filler)(std::size_t)) {
    std::vector<Frame> frames = baseline().frames;
    if (!filler)
        return frames;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t n = filler(i);
        auto& d = frames[i].data;
        for (int k = 3; k >= 0; --k)
            d.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
        d.push_back(0x0C);  // filler data
        d.insert(d.end(), n - 2, 0xFF);
        d.push_back(0x80);  // stop bit
    }
    return frames;
}

std::size_t large_filler(std::size_t i) {
    return (i % 7) * 97 * 1024 + 13 + i;
}

// Writes the frames 3600 ticks apart, the last one 3000 long.
void write_fixture(const std::filesystem::path& path, std::uint64_t max32,
                   const std::vector<Frame>& frames) {
    auto w = mp4::Writer::start(create(path), file_settings(), max32);
    ASSERT_TRUE(w) << w.error().alternate();
    auto id = w->add_track(track_settings());
    ASSERT_TRUE(id) << id.error().alternate();
    EXPECT_EQ(*id, 1u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        mp4::Sample s{.start_time = i * 3600,
                      .duration = last ? 3000u : 3600u,
                      .rendering_offset = 0,
                      .sync = frames[i].is_random_access_point,
                      .bytes = frames[i].data};
        auto r = w->write_sample(1, s);
        ASSERT_TRUE(r) << r.error().alternate();
    }
    auto f = w->finish();
    ASSERT_TRUE(f) << f.error().alternate();
}

struct FormCase {
    const char* name;
    std::uint64_t max32;
    const char* mdat_form;  // "32" or "64"
    const char* offsets_box;
    std::size_t (*filler)(std::size_t) = nullptr;
};

class Mp4Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Mp4Forms, FileReadsBackAsWritten) {
    const FormCase& c = GetParam();
    test_support::TempDir dir("qelvor-mp4");
    const auto path = dir / "f.mp4";
    const std::vector<Frame> frames = frames_with_filler(c.filler);
    write_fixture(path, c.max32, frames);
    if (HasFatalFailure())
        return;

    auto top = test_support::boxes(path);
    std::vector<std::string> types;
    for (const auto& b : top)
        types.push_back(b.type);
    EXPECT_EQ(top.back().offset + top.back().size, std::filesystem::file_size(path));
    if (std::string(c.mdat_form) == "32") {
        EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    } else {
        EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
        EXPECT_EQ(top[1].header, 16u);
    }
    bool found = false;
    for (const auto& b : test_support::child_boxes(path, {"moov", "trak", "mdia", "minf", "stbl"}))
        found = found || b.type == c.offsets_box;
    EXPECT_TRUE(found) << c.offsets_box;

    const auto facts = test_support::mp4_facts(path);
    ASSERT_TRUE(facts.ok) << facts.errors;
    EXPECT_EQ(facts.errors, "");
    EXPECT_EQ(test_support::recording_summary(facts),
              "isom 512 isomiso2avc1mp41 h264 640x360 1/90000 und");
    EXPECT_EQ(facts.nb_read_frames, static_cast<long>(frames.size()));
    const double seconds = ((frames.size() - 1) * 3600 + 3000) / 90000.0;
    EXPECT_NEAR(facts.duration, seconds, 0.001);

    const auto packets = test_support::mp4_packets(path);
    ASSERT_EQ(packets.size(), frames.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].pts, static_cast<long long>(i * 3600));
        EXPECT_EQ(packets[i].duration, i + 1 == packets.size() ? 3000 : 3600);
        EXPECT_EQ(packets[i].key, frames[i].is_random_access_point);
    }
    EXPECT_TRUE(packets.front().key);

    const auto md5s = test_support::mp4_packet_md5s(path);
    ASSERT_EQ(md5s.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(md5s[i], test_support::md5_hex(frames[i].data)) << i;
    EXPECT_TRUE(test_support::decodes_cleanly(path));
}

INSTANTIATE_TEST_SUITE_P(Forms, Mp4Forms,
                         ::testing::Values(FormCase{"Small", mp4::Writer::kMax32, "32", "stco"},
                                           // Past the threshold both the mdat size and the chunk
                                           // offsets go 64-bit, as they must past 4 GiB.
                                           FormCase{"PastThreshold", 1000, "64", "co64"},
                                           FormCase{"AcrossWriteBuffers", mp4::Writer::kMax32, "32",
                                                    "stco", large_filler},
                                           FormCase{"AcrossWriteBuffersPastThreshold", 1000, "64",
                                                    "co64", large_filler}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Writer, EmptyTrackIsAFinishedMovie) {
    test_support::TempDir dir("qelvor-mp4");
    const auto path = dir / "empty.mp4";
    auto w = mp4::Writer::start(create(path), file_settings());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_track(track_settings()));
    ASSERT_TRUE(w->finish());
    auto top = test_support::boxes(path);
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[3].type, "moov");
    EXPECT_EQ(top[2].size, 8u);  // an empty mdat
    const auto facts = test_support::mp4_facts(path);
    EXPECT_TRUE(facts.ok) << facts.errors;
    EXPECT_EQ(facts.major_brand, "isom");
    EXPECT_EQ(test_support::mp4_packets(path).size(), 0u);
}

TEST(Mp4Writer, RenderingOffsetsGoToTheCompositionTable) {
    test_support::TempDir dir("qelvor-mp4");
    const auto path = dir / "ctts.mp4";
    auto w = mp4::Writer::start(create(path), file_settings());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_track(track_settings()));
    const auto& frames = baseline().frames;
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(w->write_sample(1, {.start_time = i * 3600,
                                        .duration = 3600,
                                        .rendering_offset = 7200,
                                        .sync = frames[i].is_random_access_point,
                                        .bytes = frames[i].data}));
    ASSERT_TRUE(w->finish());
    const auto packets = test_support::mp4_packets(path);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].pts, 7200);
    EXPECT_EQ(packets[2].pts, 7200 + 7200);
}

TEST(Mp4Writer, ErrorsAreValues) {
    test_support::TempDir dir("qelvor-mp4");
    const std::vector<std::uint8_t> bytes = {0, 0, 0, 1, 0x65};

    // No file, bad brands.
    EXPECT_FALSE(mp4::Writer::start(platform::Fd(), file_settings()));
    auto bad = file_settings();
    bad.compatible_brands.push_back("mp4");
    EXPECT_EQ(mp4::Writer::start(create(dir / "b.mp4"), bad).error().display(),
              "compatible brand must have four characters");

    auto w = mp4::Writer::start(create(dir / "e.mp4"), file_settings());
    ASSERT_TRUE(w);
    auto no_sps = track_settings();
    no_sps.avc.sps.resize(2);
    EXPECT_FALSE(w->add_track(no_sps));
    ASSERT_TRUE(w->add_track(track_settings()));
    EXPECT_EQ(w->write_sample(2, {.bytes = bytes}).error().display(), "no track 2");
    ASSERT_TRUE(w->write_sample(1, {.duration = 1, .sync = true, .bytes = bytes}));
    EXPECT_FALSE(w->add_track(track_settings()));  // after the first sample
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(w->write_sample(1, {.bytes = bytes}).error().display(), "file already finished");
    EXPECT_FALSE(w->finish());

    // A full disk shows as the system's error.
    auto full = mp4::Writer::start(platform::Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)),
                                   file_settings());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "write: No space left on device");

    // A disk that fills up after the start: the buffered samples' failed write is reported.
    const auto filling = dir / "filling.mp4";
    platform::Fd file = create(filling);
    const int raw = file.get();
    auto late = mp4::Writer::start(std::move(file), file_settings());
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->add_track(track_settings()));
    const platform::Fd dev_full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::dup2(dev_full.get(), raw), raw);
    const std::vector<std::uint8_t> big(mp4::Writer::kWriteBuffer / 3, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(late->write_sample(1, {.duration = 1, .sync = true, .bytes = big}));
    auto over = late->write_sample(1, {.duration = 1, .sync = true, .bytes = big});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "write: No space left on device");

    // A small file fails at its finish.
    platform::Fd small_file = create(dir / "small.mp4");
    const int small_raw = small_file.get();
    auto small = mp4::Writer::start(std::move(small_file), file_settings());
    ASSERT_TRUE(small);
    ASSERT_TRUE(small->add_track(track_settings()));
    ASSERT_TRUE(small->write_sample(1, {.duration = 1, .sync = true, .bytes = bytes}));
    ASSERT_EQ(::dup2(dev_full.get(), small_raw), small_raw);
    auto f = small->finish();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "write: No space left on device");
}

}  // namespace
