// JPEG depacketizer: headers written from the RTP/JPEG fields, tables, pictures over packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/jpeg.hpp"
#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace jpeg_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::VideoFrame;

struct Jpeg {
    std::uint32_t offset = 0;
    std::uint8_t type = 1;
    std::uint8_t q = 50;
    std::uint8_t width = 80;
    std::uint8_t height = 60;
    std::optional<std::uint16_t> restart = std::nullopt;  // written when type >= 64
    std::optional<std::pair<std::uint8_t, ByteVec>> tables = std::nullopt;  // precision, data
    ByteVec scan{0x12, 0x34};
};

ByteVec payload(const Jpeg& j) {
    ByteVec p{0,
              static_cast<std::uint8_t>(j.offset >> 16),
              static_cast<std::uint8_t>(j.offset >> 8),
              static_cast<std::uint8_t>(j.offset),
              j.type,
              j.q,
              j.width,
              j.height};
    if (j.type >= 64) {
        const std::uint16_t r = j.restart.value_or(0);
        p.insert(p.end(),
                 {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), 0xFF, 0xFF});
    }
    if (j.tables) {
        const auto& [precision, data] = *j.tables;
        p.insert(p.end(), {0, precision, static_cast<std::uint8_t>(data.size() >> 8),
                           static_cast<std::uint8_t>(data.size())});
        p.insert(p.end(), data.begin(), data.end());
    }
    p.insert(p.end(), j.scan.begin(), j.scan.end());
    return p;
}

Depacketizer jpeg() {
    auto d = Depacketizer::create("video", "jpeg", 90000, std::nullopt, std::nullopt);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
}

// Pushes one marked packet and returns the picture.
std::optional<VideoFrame> picture(Depacketizer& d, const Jpeg& j, std::int64_t ts = 0) {
    auto r = d.push(make({.ts = ts, .mark = true, .payload = payload(j)}));
    EXPECT_TRUE(r.has_value()) << r.error();
    return pull_as<VideoFrame>(d);
}

// The segment with the given marker (its bytes from the marker on), or empty.
ByteVec segment(const ByteVec& jpeg, std::uint8_t marker, int nth = 0) {
    for (std::size_t i = 2; i + 4 <= jpeg.size();) {
        if (jpeg[i] != 0xFF)
            return {};
        const std::size_t len = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == marker && nth-- == 0)
            return ByteVec(jpeg.begin() + i, jpeg.begin() + i + 2 + len);
        if (jpeg[i + 1] == 0xDA)
            return {};
        i += 2 + len;
    }
    return {};
}

// The bytes after the SOS header.
ByteVec scan_data(const ByteVec& jpeg) {
    const ByteVec sos = segment(jpeg, 0xDA);
    auto it = std::search(jpeg.begin(), jpeg.end(), sos.begin(), sos.end());
    return ByteVec(it + static_cast<std::ptrdiff_t>(sos.size()), jpeg.end());
}

TEST(JpegDepacketizer, OnePacketPicture) {
    Depacketizer d = jpeg();
    EXPECT_FALSE(d.parameters().has_value());
    EXPECT_EQ(d.push(make({.mark = true, .payload = ByteVec(7, 0)})).error(),
              "Too short RTP/JPEG packet");
    auto f = picture(d, Jpeg{});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(ByteVec(f->data.begin(), f->data.begin() + 7),
              (ByteVec{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00}));
    EXPECT_EQ(ByteVec(f->data.end() - 4, f->data.end()), (ByteVec{0x12, 0x34, 0xFF, 0xD9}));
    EXPECT_TRUE(f->is_random_access_point);
    EXPECT_TRUE(f->is_disposable);
    EXPECT_TRUE(f->has_new_parameters);
    const ByteVec sof = segment(f->data, 0xC0);
    EXPECT_EQ(sof, (ByteVec{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x00, 0x22,
                            0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01}));
    EXPECT_EQ(segment(f->data, 0xC4, 0).size(), 2u + 31);
    EXPECT_EQ(segment(f->data, 0xC4, 1).size(), 2u + 181);
    EXPECT_EQ(segment(f->data, 0xDA), (ByteVec{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11,
                                               0x02, 0x11, 0x00, 0x3F, 0x00}));
    auto params = d.parameters();
    ASSERT_TRUE(params && params->video());
    EXPECT_EQ(params->video()->pixel_dimensions, (telvik::codec::Dimensions{640, 480}));
    EXPECT_EQ(params->video()->coded_pixel_dimensions, (telvik::codec::Dimensions{640, 480}));
    EXPECT_EQ(params->video()->rfc6381_codec, "mp4v.6C");
    EXPECT_TRUE(params->video()->extra_data.empty());

    auto same = picture(d, Jpeg{}, 3000);
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->has_new_parameters);
    auto bigger = picture(d, Jpeg{.width = 100}, 6000);
    ASSERT_TRUE(bigger.has_value());
    EXPECT_TRUE(bigger->has_new_parameters);
    EXPECT_EQ(segment(bigger->data, 0xC0)[7], 0x03);  // width 800 = 0x320 in the new SOF0
    EXPECT_EQ(segment(bigger->data, 0xC0)[8], 0x20);
    auto restarted = picture(d, Jpeg{.type = 65, .width = 100, .restart = 2}, 7000);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(segment(restarted->data, 0xDD), (ByteVec{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x02}));
    EXPECT_EQ(d.parameters()->video()->pixel_dimensions, (telvik::codec::Dimensions{800, 480}));

    // A width or height byte of 0 is no picture.
    EXPECT_EQ(d.push(make({.mark = true, .payload = payload(Jpeg{.height = 0})})).error(),
              "Invalid RTP/JPEG packet. Zero width or height");
}

TEST(JpegDepacketizer, ComputedTables) {
    using telvik::codec::jpeg::make_tables;
    EXPECT_EQ(make_tables(0), make_tables(1));
    EXPECT_EQ(make_tables(99), make_tables(127));
    EXPECT_NE(make_tables(50), make_tables(51));
    const auto q50 = make_tables(50);  // the T.81 tables, zig-zag order
    EXPECT_EQ(ByteVec(q50.begin(), q50.begin() + 6), (ByteVec{16, 11, 12, 14, 12, 10}));
    EXPECT_EQ(q50[63], 99);
    EXPECT_EQ(ByteVec(q50.begin() + 64, q50.begin() + 70), (ByteVec{17, 18, 18, 24, 21, 24}));
    const auto q1 = make_tables(1);  // factor 5000: every value clamped to 255
    EXPECT_TRUE(std::all_of(q1.begin(), q1.end(), [](std::uint8_t v) { return v == 255; }));
    const auto q99 = make_tables(99);  // factor 2
    EXPECT_EQ(q99[0], 1);              // (16 * 2 + 50) / 100 = 0, raised to 1

    Depacketizer d = jpeg();
    auto f = picture(d, Jpeg{.q = 50});
    ASSERT_TRUE(f.has_value());
    ByteVec dqt0{0xFF, 0xDB, 0x00, 0x43, 0x00};
    dqt0.insert(dqt0.end(), q50.begin(), q50.begin() + 64);
    EXPECT_EQ(segment(f->data, 0xDB, 0), dqt0);
    ByteVec dqt1{0xFF, 0xDB, 0x00, 0x43, 0x01};
    dqt1.insert(dqt1.end(), q50.begin() + 64, q50.end());
    EXPECT_EQ(segment(f->data, 0xDB, 1), dqt1);
}

TEST(JpegDepacketizer, TypeAndRestartInterval) {
    struct Case {
        std::uint8_t type;
        std::optional<std::uint16_t> restart;
        std::uint8_t sampling;
        ByteVec dri;
    };
    const Case cases[] = {
        {0, std::nullopt, 0x21, {}},
        {1, std::nullopt, 0x22, {}},
        {2, std::nullopt, 0x22, {}},
        {64, 0, 0x21, {}},
        {65, 4, 0x22, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04}},
        {64, 0x1234, 0x21, {0xFF, 0xDD, 0x00, 0x04, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Depacketizer d = jpeg();
        auto f = picture(d, Jpeg{.type = c.type, .restart = c.restart});
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(segment(f->data, 0xC0)[11], c.sampling);
        EXPECT_EQ(segment(f->data, 0xDD), c.dri);
        EXPECT_EQ(scan_data(f->data), (ByteVec{0x12, 0x34, 0xFF, 0xD9}));
    }
    Depacketizer d = jpeg();
    ByteVec short_restart{0, 0, 0, 0, 64, 50, 80, 60, 0, 4, 0xFF};
    EXPECT_EQ(d.push(make({.mark = true, .payload = short_restart})).error(),
              "Too short RTP/JPEG packet");
}

TEST(JpegDepacketizer, QuantizationTablesInBand) {
    ByteVec two(128);
    for (std::size_t i = 0; i < two.size(); ++i)
        two[i] = static_cast<std::uint8_t>(i + 1);
    const ByteVec one(two.begin(), two.begin() + 64);

    // Exactly `length` bytes are tables; the scan data follows them.
    Depacketizer d = jpeg();
    auto f = picture(d, Jpeg{.q = 255, .tables = {{0, two}}, .scan = {0xAA, 0xBB}});
    ASSERT_TRUE(f.has_value());
    const ByteVec second = segment(f->data, 0xDB, 1);
    ASSERT_EQ(second.size(), 69u);
    EXPECT_EQ(ByteVec(second.begin() + 5, second.end()), ByteVec(two.begin() + 64, two.end()));
    EXPECT_EQ(scan_data(f->data), (ByteVec{0xAA, 0xBB, 0xFF, 0xD9}));

    // One table serves both components; the scan data is not read as a second table.
    ByteVec scan(100, 0x77);
    auto single = picture(d, Jpeg{.q = 255, .tables = {{0, one}}, .scan = scan});
    ASSERT_TRUE(single.has_value());
    const ByteVec t0 = segment(single->data, 0xDB, 0);
    ByteVec t1 = segment(single->data, 0xDB, 1);
    ASSERT_EQ(t1.size(), 69u);
    EXPECT_EQ(t1[4], 0x01);
    t1[4] = 0x00;
    EXPECT_EQ(t0, t1);
    scan.insert(scan.end(), {0xFF, 0xD9});
    EXPECT_EQ(scan_data(single->data), scan);

    // 16-bit tables.
    ByteVec wide(256, 3);
    auto w = picture(d, Jpeg{.q = 255, .tables = {{3, wide}}});
    ASSERT_TRUE(w.has_value());
    const ByteVec w0 = segment(w->data, 0xDB, 0), w1 = segment(w->data, 0xDB, 1);
    EXPECT_EQ(ByteVec(w0.begin(), w0.begin() + 5), (ByteVec{0xFF, 0xDB, 0x00, 0x83, 0x10}));
    EXPECT_EQ(ByteVec(w1.begin(), w1.begin() + 5), (ByteVec{0xFF, 0xDB, 0x00, 0x83, 0x11}));

    // Q 128-254 tables are kept for later pictures that send none.
    Depacketizer cache = jpeg();
    EXPECT_EQ(
        cache.push(make({.mark = true, .payload = payload(Jpeg{.q = 200, .tables = {{0, {}}}})}))
            .error(),
        "Invalid RTP/JPEG packet. Missing quantization tables");
    auto first = picture(cache, Jpeg{.q = 200, .tables = {{0, two}}});
    auto later = picture(cache, Jpeg{.q = 200, .tables = {{0, {}}}, .scan = {0x01}}, 3000);
    ASSERT_TRUE(first && later);
    EXPECT_EQ(segment(first->data, 0xDB, 0), segment(later->data, 0xDB, 0));
    EXPECT_EQ(segment(first->data, 0xDB, 1), segment(later->data, 0xDB, 1));
    // A cached table of one length is used at that length.
    auto one_cached = picture(cache, Jpeg{.q = 201, .tables = {{0, one}}});
    auto one_later = picture(cache, Jpeg{.q = 201, .tables = {{0, {}}}}, 6000);
    ASSERT_TRUE(one_cached && one_later);
    EXPECT_EQ(segment(one_later->data, 0xDB, 1).size(), 69u);

    struct ErrorCase {
        Jpeg jpeg;
        std::string error;
    };
    const ErrorCase errors[] = {
        {Jpeg{.q = 255, .tables = {{0, {}}}},
         "Invalid RTP/JPEG packet. Quantization tables not found"},
        {Jpeg{.q = 255, .tables = {{1, one}}}, "Qtable too small"},
        {Jpeg{.q = 255, .tables = {{0, ByteVec(10, 1)}}}, "Qtable too small"},
        // More than one whole table but less than two.
        {Jpeg{.q = 255, .tables = {{0, ByteVec(100, 1)}}}, "Qtable too small"},
        {Jpeg{.q = 255, .tables = {{3, ByteVec(192, 1)}}}, "Qtable too small"},
        {Jpeg{.q = 255, .tables = {{2, ByteVec(128, 1)}}}, "Qtable too small"},
        {Jpeg{.q = 200, .tables = {{0, ByteVec(127, 1)}}}, "Qtable too small"},
    };
    for (const auto& e : errors) {
        Depacketizer x = jpeg();
        auto r = x.push(make({.mark = true, .payload = payload(e.jpeg)}));
        ASSERT_FALSE(r.has_value()) << e.error;
        EXPECT_EQ(r.error(), e.error);
        EXPECT_FALSE(x.pull().has_value());
    }
    ByteVec truncated{0, 0, 0, 0, 1, 255, 80, 60, 0, 0, 0, 200, 1, 2, 3};
    EXPECT_EQ(d.push(make({.mark = true, .payload = truncated})).error(),
              "Invalid RTP/JPEG packet. Length 200 larger than payload 3");
    ByteVec no_header{0, 0, 0, 0, 1, 255, 80, 60, 0, 0};
    EXPECT_EQ(d.push(make({.mark = true, .payload = no_header})).error(),
              "Too short RTP/JPEG packet");
}

TEST(JpegDepacketizer, PictureOverPackets) {
    h264_test::LogCapture log("telvik::codec::jpeg=debug");
    Depacketizer d = jpeg();
    // A continuation before any first packet is dropped quietly.
    ASSERT_TRUE(d.push(make({.ts = 0, .payload = payload(Jpeg{.offset = 5})})).has_value());
    EXPECT_NE(log.all().find("Got JPEG fragment when we have no header"), std::string::npos);

    const ByteVec a(100, 0x11), b(50, 0x22), c{0x33, 0xFF, 0xD9};
    ASSERT_TRUE(d.push(make({.seq = 1, .ts = 3000, .payload = payload(Jpeg{.scan = a}), .loss = 1}))
                    .has_value());
    // A packet of another picture in the middle is ignored.
    ASSERT_TRUE(
        d.push(make({.seq = 2, .ts = 9999, .payload = payload(Jpeg{.offset = 100, .scan = c})}))
            .has_value());
    ASSERT_TRUE(d.push(make({.seq = 3,
                             .ts = 3000,
                             .payload = payload(Jpeg{.offset = 100, .scan = b}),
                             .loss = 2}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    ASSERT_TRUE(d.push(make({.seq = 4,
                             .ts = 3000,
                             .mark = true,
                             .payload = payload(Jpeg{.offset = 150, .scan = c})}))
                    .has_value());
    auto f = pull_as<VideoFrame>(d);
    ASSERT_TRUE(f.has_value());
    // The packets reported lost, and the two thrown away: the fragment before any first packet
    // and the stray one.
    EXPECT_EQ(f->loss, 5);
    ByteVec all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());  // already ends with EOI: none added
    EXPECT_EQ(scan_data(f->data), all);

    // A fragment offset that does not follow the bytes received drops the picture.
    ASSERT_TRUE(
        d.push(make({.seq = 5, .ts = 6000, .payload = payload(Jpeg{.scan = a})})).has_value());
    ASSERT_TRUE(d.push(make({.seq = 7,
                             .ts = 6000,
                             .mark = true,
                             .payload = payload(Jpeg{.offset = 150, .scan = c}),
                             .loss = 1}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    EXPECT_NE(log.all().find("fragment offset 150 after 100 bytes"), std::string::npos);

    // A first packet replaces a picture in progress.
    ASSERT_TRUE(
        d.push(make({.seq = 8, .ts = 9000, .payload = payload(Jpeg{.scan = a})})).has_value());
    auto next = picture(d, Jpeg{.scan = {0xFF, 0x00}}, 12000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(scan_data(next->data), (ByteVec{0xFF, 0x00, 0xFF, 0xD9}));
    EXPECT_EQ(next->timestamp.timestamp(), 12000);
}

TEST(JpegDepacketizer, FailedTablesDropThePictureInProgress) {
    h264_test::LogCapture log("telvik::codec::jpeg=debug");
    Depacketizer d = jpeg();
    ASSERT_TRUE(
        d.push(make({.ts = 3000, .payload = payload(Jpeg{.scan = ByteVec(10, 1)})})).has_value());
    EXPECT_EQ(d.push(make({.ts = 6000,
                           .payload = payload(Jpeg{.q = 255, .tables = {{1, ByteVec(64, 1)}}})}))
                  .error(),
              "Qtable too small");
    // The earlier picture is gone: its last packet is a fragment without a header.
    ASSERT_TRUE(d.push(make({.ts = 3000, .mark = true, .payload = payload(Jpeg{.offset = 10})}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    EXPECT_NE(log.all().find("Got JPEG fragment when we have no header"), std::string::npos);
    // The next picture starts afresh.
    auto f = picture(d, Jpeg{}, 9000);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->data[0], 0xFF);
    EXPECT_EQ(f->data[1], 0xD8);
}

TEST(JpegDepacketizer, OversizedPictureIsDropped) {
    Depacketizer d = jpeg();
    const ByteVec chunk(60000, 0x10);
    std::uint32_t offset = 0;
    std::uint16_t seq = 0;
    ASSERT_TRUE(
        d.push(make({.seq = seq++, .ts = 0, .payload = payload(Jpeg{.scan = chunk})})).has_value());
    offset += chunk.size();
    while (offset <= 2'000'000) {
        ASSERT_TRUE(d.push(make({.seq = seq++,
                                 .ts = 0,
                                 .payload = payload(Jpeg{.offset = offset, .scan = chunk})}))
                        .has_value());
        offset += chunk.size();
    }
    ASSERT_TRUE(d.push(make({.seq = seq++,
                             .ts = 0,
                             .mark = true,
                             .payload = payload(Jpeg{.offset = offset, .scan = chunk})}))
                    .has_value());
    EXPECT_FALSE(d.pull().has_value());
    // The next picture reports every packet of the dropped one: those up to the one that
    // passed the bound, and the skipped one after it.
    auto next = picture(d, Jpeg{}, 3000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->loss, 35);
}

TEST(DepacketizerInvariants, PushBeforePullStops) {
    struct Case {
        const char* media;
        const char* encoding;
        std::uint32_t rate;
        std::optional<std::string_view> fmtp;
        ByteVec payload;
        const char* text;
    };
    const Case cases[] = {
        {"video", "jpeg", 90000, std::nullopt, payload(Jpeg{}),
         "push with data already pending: Some\\(VideoFrame"},
        {"audio", "pcmu", 8000, std::nullopt, {1, 2}, "push with data already pending"},
        {"audio", "g723", 8000, std::nullopt, ByteVec(4, 2), "push with data already pending"},
        {"application",
         "vnd.onvif.metadata",
         90000,
         std::nullopt,
         {1},
         "push while in state ready"},
        {"audio",
         "mpeg4-generic",
         44100,
         "mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3",
         {0x00, 0x10, 0x00, 0x08, 0x01},
         "push when already in state aggregated"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        auto d = Depacketizer::create(c.media, c.encoding, c.rate, std::nullopt, c.fmtp);
        ASSERT_TRUE(d.has_value()) << d.error();
        ASSERT_TRUE(d->push(make({.mark = true, .payload = c.payload})).has_value());
        EXPECT_DEATH((void)d->push(make({.mark = true, .payload = c.payload})), c.text);
    }
}

}  // namespace
}  // namespace jpeg_test
