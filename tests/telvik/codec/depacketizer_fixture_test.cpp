// The JPEG, AAC and simple audio depacketizers on ffmpeg's own RTP streams (made by
// scripts/gen-audio-jpeg-fixtures), judged by ffmpeg's decoder and muxers, and RTP/JPEG with
// restart markers from libjpeg pictures packetized here.
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "depacketizer_support.hpp"
#include "platform/process/command.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace depacketizer_fixture_test {
namespace {

using namespace depack_test;
using telvik::codec::Depacketizer;
using telvik::codec::EncodedAudioFrame;
using telvik::codec::FrameFormat;
using telvik::codec::VideoFrame;

nlohmann::json expected() {
    return nlohmann::json::parse(h264_test::read_file(fixture("expected.json")));
}

ByteVec file_bytes(const std::string& path) {
    const std::string s = h264_test::read_file(path);
    return ByteVec(s.begin(), s.end());
}

// The value of the SDP's first a=fmtp line, after the payload type.
std::string sdp_fmtp(const std::string& sdp) {
    const auto p = sdp.find("a=fmtp:");
    if (p == std::string::npos)
        return {};
    const auto space = sdp.find(' ', p);
    const auto end = sdp.find_first_of("\r\n", space);
    return sdp.substr(space + 1, end - space - 1);
}

// Pushes every packet and pulls everything; fails the test on any error.
template <typename T>
std::vector<T> depacketize_all(Depacketizer& d,
                               std::vector<telvik::rtp::InboundRtpPacket> packets) {
    std::vector<T> out;
    for (auto& p : packets) {
        auto r = d.push(std::move(p));
        EXPECT_TRUE(r.has_value()) << r.error();
        while (auto item = d.pull()) {
            if (!item->has_value()) {
                ADD_FAILURE() << item->error().description;
                continue;
            }
            out.push_back(std::get<T>(std::move(**item)));
        }
    }
    return out;
}

// ffmpeg's decoded-picture MD5s of a concatenation of JPEG images.
std::vector<std::string> ffmpeg_decoded_md5(const std::vector<VideoFrame>& frames) {
    const auto path = std::filesystem::temp_directory_path() /
                      fmt::format("qelvor-jpeg-{}-{}.mjpeg", ::getpid(),
                                  ::testing::UnitTest::GetInstance()->random_seed());
    {
        std::ofstream f(path, std::ios::binary);
        for (const auto& fr : frames)
            f.write(reinterpret_cast<const char*>(fr.data.data()),
                    static_cast<std::streamsize>(fr.data.size()));
    }
    platform::process::Command cmd("ffmpeg", {"-hide_banner", "-v", "error", "-f", "mjpeg", "-i",
                                              path.string(), "-f", "framemd5", "-"});
    cmd.stdin_mode = platform::process::Stdio::null;
    cmd.stdout_mode = platform::process::Stdio::pipe;
    cmd.stderr_mode = platform::process::Stdio::pipe;
    auto child = platform::process::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    std::vector<std::string> md5s;
    if (child) {
        auto out = child->wait_with_output();
        EXPECT_TRUE(out.has_value() && out->status.success());
        if (out) {
            EXPECT_EQ(out->stderr_data, "");  // no decoding complaint
            std::istringstream lines(out->stdout_data);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line[0] != '#')
                    md5s.push_back(line.substr(line.rfind(',') + 2));
            }
        }
    }
    std::filesystem::remove(path);
    return md5s;
}

TEST(DepacketizerFixtures, JpegPicturesDecodeAsTheSources) {
    const nlohmann::json all_expected = expected();
    ASSERT_FALSE(all_expected["jpeg"].empty());
    for (const auto& v : all_expected["jpeg"]) {
        const std::string name = v["name"];
        SCOPED_TRACE(name);
        auto packets = read_capture(fixture(name + ".rtp"), 90000);
        ASSERT_EQ(packets.size(), v["packets"].get<std::size_t>());
        auto d = Depacketizer::create("video", "jpeg", 90000, std::nullopt, std::nullopt);
        ASSERT_TRUE(d.has_value());
        auto frames = depacketize_all<VideoFrame>(*d, std::move(packets));
        ASSERT_EQ(frames.size(), v["frames"].get<std::size_t>());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].has_new_parameters, i == 0);
            EXPECT_EQ(frames[i].loss, 0);
            if (i > 0) {
                EXPECT_GT(frames[i].timestamp.timestamp(), frames[i - 1].timestamp.timestamp());
            }
        }
        EXPECT_EQ(ffmpeg_decoded_md5(frames), v["decoded_md5"].get<std::vector<std::string>>());
    }
}

TEST(DepacketizerFixtures, AacFramesAreFfmpegsAdtsStream) {
    const nlohmann::json all_expected = expected();
    ASSERT_FALSE(all_expected["aac"].empty());
    for (const auto& v : all_expected["aac"]) {
        const std::string name = v["name"];
        SCOPED_TRACE(name);
        const std::string fmtp = sdp_fmtp(h264_test::read_file(fixture(name + ".sdp")));
        for (bool adts : {true, false}) {
            auto d = Depacketizer::create("audio", "mpeg4-generic", 44100, 2, fmtp);
            ASSERT_TRUE(d.has_value()) << d.error();
            EXPECT_EQ(d->parameters()->audio()->rfc6381_codec, "mp4a.40.2");
            d->set_frame_format(
                FrameFormat{false, adts, telvik::codec::ParameterSetInsertion::Always});
            auto packets = read_capture(fixture(name + ".rtp"), 44100);
            const std::size_t packet_count = packets.size();
            auto frames = depacketize_all<EncodedAudioFrame>(*d, std::move(packets));
            ASSERT_FALSE(frames.empty());
            if (name == "aac_fragmented") {
                EXPECT_GT(packet_count, frames.size());
            } else {
                EXPECT_LT(packet_count, frames.size());
            }
            // Every frame is one AU: 1024 samples later than the one before.
            ByteVec all;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i].frame_length, 1024u);
                EXPECT_EQ(frames[i].timestamp.timestamp(),
                          frames[0].timestamp.timestamp() + static_cast<std::int64_t>(1024 * i));
                const ByteVec b = bytes(frames[i].data);
                all.insert(all.end(), b.begin(), b.end());
            }
            // The first frames of ffmpeg's ADTS stream of the same audio.
            ASSERT_EQ(frames.size(), v["aus"].get<std::size_t>());
            const ByteVec reference = file_bytes(fixture(v["adts"].get<std::string>()));
            std::size_t ref_len = 0, raw_len = 0;
            for (std::size_t i = 0; i < frames.size() && ref_len + 7 <= reference.size(); ++i) {
                const std::size_t frame = (std::size_t{reference[ref_len + 3]} & 3) << 11 |
                                          std::size_t{reference[ref_len + 4]} << 3 |
                                          reference[ref_len + 5] >> 5;
                ref_len += frame;
                raw_len += frame - 7;
            }
            if (adts) {
                EXPECT_TRUE(all ==
                            ByteVec(reference.begin(),
                                    reference.begin() + static_cast<std::ptrdiff_t>(ref_len)))
                    << all.size() << " vs " << ref_len;
            } else {
                EXPECT_EQ(all.size(), raw_len);
            }
        }
    }
}

TEST(DepacketizerFixtures, SimpleAudioFramesAreThePayloads) {
    const nlohmann::json all_expected = expected();
    ASSERT_FALSE(all_expected["simple_audio"].empty());
    for (const auto& v : all_expected["simple_audio"]) {
        const std::string name = v["name"];
        SCOPED_TRACE(name);
        const std::uint32_t rate = v["clock_rate"];
        const std::uint16_t channels = v["channels"];
        const std::uint32_t bits = v["bits_per_sample"];
        auto d = Depacketizer::create("audio", v["encoding"].get<std::string>(), rate, channels,
                                      std::nullopt);
        ASSERT_TRUE(d.has_value()) << d.error();
        auto frames =
            depacketize_all<EncodedAudioFrame>(*d, read_capture(fixture(name + ".rtp"), rate));
        ASSERT_EQ(frames.size(), v["packets"].get<std::size_t>());
        ByteVec all;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].frame_length, 8 * frames[i].data.size() / bits);
            if (i + 1 < frames.size()) {
                EXPECT_EQ(frames[i + 1].timestamp.timestamp() - frames[i].timestamp.timestamp(),
                          frames[i].frame_length / channels);
            }
            const ByteVec b = bytes(frames[i].data);
            all.insert(all.end(), b.begin(), b.end());
        }
        EXPECT_TRUE(all == file_bytes(fixture(v["raw"].get<std::string>())));
    }
}

// --- RTP/JPEG with restart markers: libjpeg pictures, packetized here.

ByteVec encode_jpeg(int width, int height, unsigned restart_interval, int seed) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 60, TRUE);
    c.restart_interval = restart_interval;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    while (c.next_scanline < c.image_height) {
        const unsigned y = c.next_scanline;
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<unsigned char>(x * 4 + seed);
            row[3 * x + 1] = static_cast<unsigned char>(y * 5);
            row[3 * x + 2] = static_cast<unsigned char>((x ^ y) * 3 + seed * 7);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    ByteVec out(mem, mem + size);
    std::free(mem);
    return out;
}

ByteVec decode_jpeg(const ByteVec& data) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    ByteVec out(static_cast<std::size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * 3;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// RFC 2435 packets of one baseline JFIF picture with 8-bit tables: Q 255 with the tables in
// the first packet, the restart marker header when the picture has a DRI segment.
std::vector<ByteVec> packetize(const ByteVec& jpeg, std::size_t chunk) {
    ByteVec tables, scan;
    std::uint16_t restart = 0;
    std::uint8_t type = 1, width = 0, height = 0;
    for (std::size_t i = 2; i + 4 <= jpeg.size();) {
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t len = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        const std::uint8_t* seg = jpeg.data() + i + 4;
        if (marker == 0xDB) {
            for (std::size_t t = 0; t + 65 <= len - 2; t += 65)
                tables.insert(tables.end(), seg + t + 1, seg + t + 65);
        } else if (marker == 0xC0) {
            height = static_cast<std::uint8_t>((seg[1] << 8 | seg[2]) / 8);
            width = static_cast<std::uint8_t>((seg[3] << 8 | seg[4]) / 8);
            type = seg[7] == 0x21 ? 0 : 1;
        } else if (marker == 0xDD) {
            restart = static_cast<std::uint16_t>(seg[0] << 8 | seg[1]);
        } else if (marker == 0xDA) {
            scan.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + len), jpeg.end() - 2);
            break;
        }
        i += 2 + len;
    }
    std::vector<ByteVec> out;
    for (std::size_t off = 0; off < scan.size(); off += chunk) {
        ByteVec p{0,
                  static_cast<std::uint8_t>(off >> 16),
                  static_cast<std::uint8_t>(off >> 8),
                  static_cast<std::uint8_t>(off),
                  static_cast<std::uint8_t>(restart ? type | 64 : type),
                  255,
                  width,
                  height};
        if (restart)
            p.insert(p.end(), {static_cast<std::uint8_t>(restart >> 8),
                               static_cast<std::uint8_t>(restart), 0xFF, 0xFF});
        if (off == 0) {
            p.insert(p.end(), {0, 0, static_cast<std::uint8_t>(tables.size() >> 8),
                               static_cast<std::uint8_t>(tables.size())});
            p.insert(p.end(), tables.begin(), tables.end());
        }
        const std::size_t n = std::min(chunk, scan.size() - off);
        p.insert(p.end(), scan.begin() + static_cast<std::ptrdiff_t>(off),
                 scan.begin() + static_cast<std::ptrdiff_t>(off + n));
        out.push_back(std::move(p));
    }
    return out;
}

TEST(DepacketizerFixtures, JpegRestartMarkersDecodeAsTheSources) {
    auto d = Depacketizer::create("video", "jpeg", 90000, std::nullopt, std::nullopt);
    ASSERT_TRUE(d.has_value());
    std::uint16_t seq = 0;
    for (unsigned interval : {0u, 1u, 3u}) {
        SCOPED_TRACE(interval);
        const ByteVec source = encode_jpeg(96, 64, interval, static_cast<int>(interval));
        const auto payloads = packetize(source, 300);
        ASSERT_GT(payloads.size(), 1u);
        std::optional<VideoFrame> frame;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_TRUE(d->push(make({.seq = seq++,
                                      .ts = 3000 * interval,
                                      .mark = i + 1 == payloads.size(),
                                      .payload = payloads[i]}))
                            .has_value());
            if (auto item = d->pull())
                frame = std::get<VideoFrame>(std::move(**item));
        }
        ASSERT_TRUE(frame.has_value());
        const ByteVec dri{0xFF, 0xDD, 0x00, 0x04, 0x00, static_cast<std::uint8_t>(interval)};
        const bool has_dri = std::search(frame->data.begin(), frame->data.end(), dri.begin(),
                                         dri.end()) != frame->data.end();
        EXPECT_EQ(has_dri, interval != 0);
        EXPECT_TRUE(decode_jpeg(frame->data) == decode_jpeg(source));
    }
}

}  // namespace
}  // namespace depacketizer_fixture_test
