// OpenH264 decoding, the RGB conversion and the JPEG encoder, judged by ffmpeg.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event/subscribers/camera/decoder.hpp"
#include "event/subscribers/camera/jpeg.hpp"
#include "media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace decoder = event::subscribers::camera::decoder;
namespace jpeg = event::subscribers::camera::jpeg;
namespace capture = event::subscribers::camera::capture;
using Bytes = std::vector<std::uint8_t>;

Bytes annex_b(const camera_test::Stream& s, const capture::SourceFrame& f) {
    Bytes au = {0, 0, 0, 1};
    au.insert(au.end(), s.sps.begin(), s.sps.end());
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), s.pps.begin(), s.pps.end());
    capture::avcc_to_annexb(f.data, au);
    return au;
}

// The first keyframe of each stream becomes a JPEG of the stream's size that ffmpeg decodes
// fully, close to ffmpeg's own decode of the same picture.
TEST(SnapshotDecode, FirstKeyframeToJpeg) {
    struct Case {
        std::filesystem::path file;
        int width, height;
    };
    const std::vector<Case> cases = {
        {camera_test::fixture("baseline_640x360.h264"), 640, 360},
        {camera_test::fixture("main_1278x718_ntsc.h264"), 1278, 718},
        {camera_test::fixture("high_sar10_11_720x480.h264"), 720, 480},
        {camera_test::fixture("high_sar_extended_640x480.h264"), 640, 480},
        {camera_test::high_1080p_stream(), 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const auto s = camera_test::load_stream(c.file);
        ASSERT_FALSE(s.frames.empty());
        ASSERT_TRUE(s.frames[0].is_random_access_point);
        auto dec = decoder::H264Decoder::create();
        ASSERT_TRUE(dec) << dec.error().display();
        // The keyframe alone yields the picture (High profile: after the flush).
        auto pic = dec->decode(annex_b(s, s.frames[0]));
        ASSERT_TRUE(pic) << pic.error().alternate();
        ASSERT_TRUE(pic->has_value());
        EXPECT_EQ((*pic)->width, c.width);
        EXPECT_EQ((*pic)->height, c.height);
        auto rgb = decoder::to_rgb(**pic);
        ASSERT_TRUE(rgb);
        ASSERT_EQ(rgb->size(), static_cast<std::size_t>(c.width) * c.height * 3);

        test_support::TempDir dir;
        const auto out = dir / "f.jpg";
        auto w = jpeg::write_rgb(out, *rgb, c.width, c.height);
        ASSERT_TRUE(w) << w.error().display();
        const auto p = camera_test::probe(out);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.pix_fmt, "yuvj444p");
        EXPECT_TRUE(camera_test::decodes_cleanly(out));
        const double db =
            camera_test::psnr(camera_test::ffmpeg_rgb(out), camera_test::ffmpeg_rgb(c.file));
        EXPECT_GE(db, 30.0);
    }
}

TEST(SnapshotDecode, RgbConversion) {
    // 3x3 picture: chroma planes 2x2 with a wider stride, so each pixel's chroma sample and the
    // stride use show.
    const std::uint8_t y[3 * 4] = {16,  235, 126, 0,  //
                                   0,   255, 81,  0,  //
                                   100, 60,  126, 0};
    const std::uint8_t u[2 * 3] = {128, 255, 0,  //
                                   90,  128, 0};
    const std::uint8_t v[2 * 3] = {128, 255, 0,  //
                                   160, 128, 0};
    decoder::Picture p{y, u, v, 4, 3, 3, 3};
    auto rgb = decoder::to_rgb(p);
    ASSERT_TRUE(rgb);
    // Worked out with the BT.601 formulas in single precision: black, white (the product
    // rounds to 255.0), saturation at both ends, and unsaturated values truncated.
    const Bytes expected = {
        0,   0,  0,  255, 255, 255, 255, 0,   255,  // row 0
        0,   0,  0,  255, 255, 255, 255, 0,   255,  // row 1: the same chroma samples
        148, 86, 21, 102, 40,  0,   128, 128, 128,  // row 2: the second chroma row
    };
    EXPECT_EQ(*rgb, expected);

    decoder::Picture bad{y, u, v, 4, 3, -1, 3};
    auto r = decoder::to_rgb(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "decoded frame size mismatch");
}

// Quality 75 (the standard's tables at 50 %), baseline, three components at 1x1, JFIF.
TEST(SnapshotDecode, JpegSettings) {
    Bytes rgb(16 * 8 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<std::uint8_t>(i * 7);
    auto bytes = jpeg::encode_rgb(rgb, 16, 8);
    ASSERT_TRUE(bytes) << bytes.error().display();
    const Bytes& j = *bytes;
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    bool jfif = false, sof0 = false;
    std::vector<int> q0, q1;
    for (std::size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF;) {
        const std::uint8_t marker = j[i + 1];
        const std::size_t len = (j[i + 2] << 8) | j[i + 3];
        const std::uint8_t* seg = &j[i + 4];
        if (marker == 0xE0)
            jfif = std::string(reinterpret_cast<const char*>(seg), 5) == std::string("JFIF\0", 5);
        if (marker == 0xC0) {
            sof0 = true;
            EXPECT_EQ(seg[5], 3);  // components
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(seg[6 + 3 * c + 1], 0x11) << "component " << c;
        }
        if (marker == 0xDB) {
            for (std::size_t k = 0; k + 65 <= len - 2; k += 65) {
                auto& q = (seg[k] & 0x0F) == 0 ? q0 : q1;
                EXPECT_EQ(seg[k] >> 4, 0);  // 8-bit entries
                q.assign(seg + k + 1, seg + k + 65);
            }
        }
        if (marker == 0xDA)
            break;
        i += 2 + len;
    }
    EXPECT_TRUE(jfif);
    EXPECT_TRUE(sof0);
    ASSERT_EQ(q0.size(), 64u);
    ASSERT_EQ(q1.size(), 64u);
    // First entries (zig-zag order) of the Annex K tables are 16, 11, 12 and 17, 18, 18.
    EXPECT_EQ(q0[0], (16 * 50 + 50) / 100);
    EXPECT_EQ(q0[1], (11 * 50 + 50) / 100);
    EXPECT_EQ(q0[2], (12 * 50 + 50) / 100);
    EXPECT_EQ(q1[0], (17 * 50 + 50) / 100);
    EXPECT_EQ(q1[1], (18 * 50 + 50) / 100);
    EXPECT_EQ(q1[63], (99 * 50 + 50) / 100);
}

TEST(SnapshotDecode, JpegFile) {
    test_support::TempDir dir;
    const Bytes rgb(4 * 2 * 3, 200);
    const auto path = dir / "x.jpg";
    std::ofstream(path) << std::string(100000, 'x');
    const mode_t old = ::umask(022);
    auto r = jpeg::write_rgb(path, rgb, 4, 2);
    auto fresh = jpeg::write_rgb(dir / "fresh.jpg", rgb, 4, 2);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(fresh);
    EXPECT_LT(std::filesystem::file_size(path), 100000u);
    EXPECT_TRUE(camera_test::decodes_cleanly(path));
    struct stat st;
    ASSERT_EQ(::stat((dir / "fresh.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto missing = jpeg::write_rgb(dir / "no" / "such.jpg", rgb, 4, 2);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(jpeg::encode_rgb(rgb, 4, 3));  // buffer does not match the size
}

}  // namespace
