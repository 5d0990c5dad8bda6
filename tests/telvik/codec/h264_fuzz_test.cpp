// Fixed-seed mutation runs over the real captures and parameter sets: whatever arrives, the
// depacketizer and the parsers return values (frames, errors) and never crash; every frame's
// data is well formed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/h264.hpp"
#include "h264_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h264_fuzz_test {
namespace {

using namespace h264_test;

// Walks length-prefixed frame data; false when the lengths do not add up.
bool well_formed(const std::vector<std::uint8_t>& d) {
    std::size_t i = 0;
    while (i < d.size()) {
        if (d.size() - i < 5)
            return false;
        const std::size_t n = std::size_t{d[i]} << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
        if (n == 0 || n > d.size() - i - 4)
            return false;
        if (d[i + 4] & 0x80)
            return false;  // no NAL unit with the forbidden bit
        i += 4 + n;
    }
    return true;
}

TEST(H264Fuzz, MutatedCapturesNeverCrash) {
    LogCapture quiet("error");
    std::mt19937 rng(20240501);
    const std::vector<std::string> names = {
        "baseline_640x360.ffmpeg.rtp", "baseline_640x360.gst.rtp", "main_1278x718_ntsc.ffmpeg.rtp",
        "high_interlaced_720x540.gst.rtp"};
    std::size_t frames = 0, errors = 0;
    for (int round = 0; round < 60; ++round) {
        const auto packets = read_capture(names[round % names.size()]);
        auto d = *telvik::codec::h264::Depacketizer::create(90000, std::nullopt);
        telvik::codec::LossCarry carry;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& raw = packets[i];
            auto payload = ByteVec(raw.payload().begin(), raw.payload().end());
            std::int64_t ts = raw.timestamp();
            bool mark = raw.mark();
            std::uint16_t loss = 0;
            switch (rng() % 10) {
                case 0:  // flip a byte
                    if (!payload.empty())
                        payload[rng() % payload.size()] ^=
                            static_cast<std::uint8_t>(1 + rng() % 255);
                    break;
                case 1:  // truncate
                    payload.resize(rng() % (payload.size() + 1));
                    break;
                case 2:  // report a loss
                    loss = static_cast<std::uint16_t>(1 + rng() % 3);
                    break;
                case 3:
                    mark = !mark;
                    break;
                case 4:
                    ts += static_cast<std::int64_t>(rng() % 5000);
                    break;
                case 5:  // zeros and start codes inside
                    for (int k = 0; k < 3 && !payload.empty(); ++k) {
                        const std::size_t at = rng() % payload.size();
                        payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                       {0, 0, static_cast<std::uint8_t>(rng() % 4)});
                    }
                    break;
                default:
                    break;
            }
            auto r = carry.push(d, packet(static_cast<std::uint16_t>(i), ts, mark, payload, loss));
            if (!r)
                ++errors;
            while (auto item = carry.pull(d)) {
                if (!*item) {
                    ++errors;
                    continue;
                }
                const auto& f = std::get<telvik::codec::VideoFrame>(**item);
                EXPECT_TRUE(well_formed(f.data)) << names[round % names.size()] << " packet " << i;
                ++frames;
            }
        }
    }
    EXPECT_GT(frames, 100u);
    EXPECT_GT(errors, 10u);
}

TEST(H264Fuzz, MutatedParameterSetsNeverCrash) {
    LogCapture quiet("error");  // the trailing-data warnings of thousands of streams
    std::mt19937 rng(7);
    SpsFields s;
    s.aspect_ratio_idc = 255;
    s.sar = {4, 3};
    s.timing = std::pair<std::uint32_t, std::uint32_t>{1001, 60000};
    s.crop = std::array<std::uint32_t, 4>{1, 2, 3, 4};
    const ByteVec sps = sps_nal(s);
    const ByteVec pps = pps_nal();
    std::size_t ok = 0;
    for (int i = 0; i < 4000; ++i) {
        ByteVec m = sps;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = 1 + rng() % (m.size() - 1);
            switch (rng() % 3) {
                case 0:
                    m[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    m.resize(at);
                    break;
                default:
                    m.insert(m.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<std::uint8_t>(rng()));
                    break;
            }
            if (m.size() < 2)
                m = sps;
        }
        auto p =
            telvik::codec::h264::InternalParameters::parse_sps_and_pps(m, pps, false, i % 2 == 1);
        if (p) {
            ++ok;
            EXPECT_LE(p->video_parameters.pixel_dimensions.first,
                      p->video_parameters.coded_pixel_dimensions.first);
            EXPECT_LE(p->video_parameters.pixel_dimensions.second,
                      p->video_parameters.coded_pixel_dimensions.second);
        }
        // The same bytes through sprop-parameter-sets.
        platform::discard(telvik::codec::h264::parse_format_specific_params(
            "sprop-parameter-sets=" + b64(m) + "," + b64(pps)));
    }
    EXPECT_GT(ok, 100u);
}

}  // namespace
}  // namespace h264_fuzz_test
