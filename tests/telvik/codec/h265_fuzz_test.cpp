// Fixed-seed mutation runs over the H.265 captures and parameter sets: whatever arrives, the
// depacketizer and the parsers return values and never crash; every frame is well formed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/h265.hpp"
#include "h265_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace h265_fuzz_test {
namespace {

using namespace h265_test;
using h264_test::packet;

// Length-prefixed units with valid 2-byte headers that add up to the frame.
bool well_formed(const std::vector<std::uint8_t>& d) {
    for (std::size_t i = 0; i < d.size();) {
        if (d.size() - i < 6)
            return false;
        const std::size_t n = std::size_t{d[i]} << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
        if (n < 2 || n > d.size() - i - 4 || (d[i + 4] & 0x80) || (d[i + 5] & 7) == 0)
            return false;
        i += 4 + n;
    }
    return true;
}

TEST(H265Fuzz, MutatedCapturesAndParameterSetsNeverCrash) {
    h264_test::LogCapture quiet("error");
    std::mt19937 rng(20261216);
    const std::vector<std::string> names = {"main_640x360.ffmpeg.rtp", "main_640x360.gst.rtp",
                                            "main_1278x718_ntsc.ffmpeg.rtp"};
    std::size_t frames = 0, errors = 0;
    for (int round = 0; round < 60; ++round) {
        const auto packets = read_capture(names[round % names.size()]);
        auto d = *telvik::codec::h265::Depacketizer::create(90000, std::nullopt);
        telvik::codec::LossCarry carry;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& raw = packets[i];
            ByteVec payload(raw.payload().begin(), raw.payload().end());
            std::int64_t ts = raw.timestamp();
            bool mark = raw.mark();
            std::uint16_t loss = 0;
            switch (rng() % 8) {
                case 0:
                    if (!payload.empty())
                        payload[rng() % payload.size()] ^= std::uint8_t(1 + rng() % 255);
                    break;
                case 1:
                    payload.resize(rng() % (payload.size() + 1));
                    break;
                case 2:
                    loss = std::uint16_t(1 + rng() % 3);
                    break;
                case 3:
                    mark = !mark;
                    break;
                case 4:
                    ts += std::int64_t(rng() % 5000);
                    break;
                default:
                    break;
            }
            if (!carry.push(d, packet(std::uint16_t(i), ts, mark, payload, loss)))
                ++errors;
            while (auto item = carry.pull(d)) {
                if (!*item) {
                    ++errors;
                    continue;
                }
                const auto& f = std::get<telvik::codec::VideoFrame>(**item);
                EXPECT_TRUE(well_formed(f.data));
                ++frames;
            }
        }
    }
    EXPECT_GT(frames, 100u);
    EXPECT_GT(errors, 10u);

    // Parameter sets with flipped bits and cut ends parse or fail, never crash.
    const auto exp = expected();
    for (const auto& v : exp["variants"]) {
        const auto nals = h264_test::split_nals(h264_test::read_file(fixture_path(v["source"])));
        ByteVec vps, sps, pps;
        for (const auto& n : nals) {
            const int t = (n[0] >> 1) & 0x3F;
            ByteVec* slot = t == 32 ? &vps : t == 33 ? &sps : t == 34 ? &pps : nullptr;
            if (slot && slot->empty())
                *slot = n;
        }
        for (int k = 0; k < 200; ++k) {
            ByteVec s = sps, p = pps;
            ByteVec& m = k % 2 ? s : p;
            m[2 + rng() % (m.size() - 2)] ^= std::uint8_t(1 << (rng() % 8));
            if (k % 3 == 0)
                m.resize(2 + rng() % (m.size() - 1));
            auto r = telvik::codec::h265::InternalParameters::parse_vps_sps_pps(vps, s, p, false,
                                                                                k % 4 == 0);
            if (r) {
                EXPECT_FALSE(r->video_parameters.rfc6381_codec.empty());
            }
        }
    }
}

}  // namespace
}  // namespace h265_fuzz_test
