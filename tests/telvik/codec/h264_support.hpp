#pragma once
// Helpers for the H.264 tests: a bit writer to build parameter sets, RTP packet builders,
// fixture loading (RFC 4571 captures, framemd5 files, expected values) and MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

#include "platform/bytes.hpp"
#include "platform/log.hpp"
#include "telvik/rtp.hpp"
#include "telvik/timestamp.hpp"

namespace h264_test {

using ByteVec = std::vector<std::uint8_t>;

class BitWriter {
  public:
    BitWriter& put(unsigned nbits, std::uint64_t value) {
        for (unsigned i = nbits; i-- > 0;)
            bit(((value >> i) & 1) != 0);
        return *this;
    }
    BitWriter& flag(bool b) { return bit(b); }
    BitWriter& ue(std::uint64_t v) {
        const std::uint64_t code = v + 1;
        unsigned len = 0;
        while ((code >> len) > 1)
            ++len;
        put(len, 0);
        return put(len + 1, code);
    }
    BitWriter& se(std::int64_t v) {
        return ue(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1
                        : 2 * static_cast<std::uint64_t>(-v));
    }
    // rbsp_trailing_bits: the stop bit, then zeros to the byte boundary.
    BitWriter& trailing() {
        bit(true);
        while (n_ % 8 != 0)
            bit(false);
        return *this;
    }
    const ByteVec& bytes() const { return out_; }

  private:
    BitWriter& bit(bool b) {
        if (n_ % 8 == 0)
            out_.push_back(0);
        if (b)
            out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
        ++n_;
        return *this;
    }
    ByteVec out_;
    std::size_t n_ = 0;
};

// Inserts emulation-prevention bytes into an RBSP and puts the header in front.
inline ByteVec to_nal(std::uint8_t header, const ByteVec& rbsp) {
    ByteVec out{header};
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct SpsFields {
    std::uint8_t profile_idc = 77;
    std::uint8_t constraint_flags = 0x40;
    std::uint8_t level_idc = 31;
    std::uint32_t chroma_format_idc = 1;  // written only for the high profiles
    std::uint32_t width_mbs_minus1 = 79;
    std::uint32_t height_map_units_minus1 = 44;
    bool frame_mbs_only = true;
    std::optional<std::array<std::uint32_t, 4>> crop;  // left, right, top, bottom
    std::optional<std::uint8_t> aspect_ratio_idc;
    std::pair<std::uint16_t, std::uint16_t> sar{0, 0};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;  // units, scale
    ByteVec after_trailing;                                         // junk after the stop bit
};

inline ByteVec sps_rbsp(const SpsFields& s) {
    BitWriter w;
    w.put(8, s.profile_idc).put(8, s.constraint_flags).put(8, s.level_idc).ue(0);
    const bool high = s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
                      s.profile_idc == 244;
    if (high) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3)
            w.flag(false);
        w.ue(0).ue(0).flag(false).flag(false);
    }
    w.ue(0);              // log2_max_frame_num_minus4
    w.ue(0).ue(0);        // pic_order_cnt_type 0, log2_max_pic_order_cnt_lsb_minus4
    w.ue(1).flag(false);  // max_num_ref_frames, gaps
    w.ue(s.width_mbs_minus1).ue(s.height_map_units_minus1).flag(s.frame_mbs_only);
    if (!s.frame_mbs_only)
        w.flag(false);
    w.flag(true);  // direct_8x8_inference_flag
    w.flag(s.crop.has_value());
    if (s.crop) {
        for (auto v : *s.crop)
            w.ue(v);
    }
    const bool vui = s.aspect_ratio_idc || s.timing;
    w.flag(vui);
    if (vui) {
        w.flag(s.aspect_ratio_idc.has_value());
        if (s.aspect_ratio_idc) {
            w.put(8, *s.aspect_ratio_idc);
            if (*s.aspect_ratio_idc == 255)
                w.put(16, s.sar.first).put(16, s.sar.second);
        }
        w.flag(false).flag(false).flag(false);  // overscan, video signal, chroma location
        w.flag(s.timing.has_value());
        if (s.timing)
            w.put(32, s.timing->first).put(32, s.timing->second).flag(true);
        w.flag(false).flag(false);  // HRD
        w.flag(false);              // pic_struct_present_flag
        w.flag(false);              // bitstream_restriction_flag
    }
    w.trailing();
    ByteVec out = w.bytes();
    out.insert(out.end(), s.after_trailing.begin(), s.after_trailing.end());
    return out;
}

inline ByteVec sps_nal(const SpsFields& s) {
    return to_nal(0x67, sps_rbsp(s));
}
// A small PPS: pic_parameter_set_id 0, seq_parameter_set_id 0, then plain defaults.
inline ByteVec pps_nal(std::uint8_t salt = 0) {
    BitWriter w;
    w.ue(0)
        .ue(0)
        .flag(false)
        .flag(false)
        .ue(0)
        .ue(0)
        .ue(0)
        .flag(false)
        .put(2, 0)
        .se(salt)
        .se(0)
        .se(0)
        .flag(true)
        .flag(false)
        .flag(false)
        .trailing();
    return to_nal(0x68, w.bytes());
}

// Captures log lines at the given filter while alive; all() joins them.
struct LogCapture : test_support::LogCapture {
    explicit LogCapture(const char* filter) : test_support::LogCapture(filter) {}
    std::string all() const { return joined(); }
};

inline std::string b64(const ByteVec& v) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < v.size(); i += 3) {
        std::uint32_t g = std::uint32_t{v[i]} << 16;
        if (i + 1 < v.size())
            g |= std::uint32_t{v[i + 1]} << 8;
        if (i + 2 < v.size())
            g |= v[i + 2];
        out += a[g >> 18 & 63];
        out += a[g >> 12 & 63];
        out += i + 1 < v.size() ? a[g >> 6 & 63] : '=';
        out += i + 2 < v.size() ? a[g & 63] : '=';
    }
    return out;
}

inline platform::Bytes bytes_of(const ByteVec& v) {
    return platform::Bytes(v);
}

inline telvik::rtp::InboundRtpPacket packet(std::uint16_t seq, std::int64_t ts, bool mark,
                                            const ByteVec& payload, std::uint16_t loss = 0,
                                            std::uint32_t ssrc = 0x1234) {
    telvik::rtp::RawPacketBuilder b;
    b.sequence_number = seq;
    b.timestamp = static_cast<std::uint32_t>(ts);
    b.payload_type = 96;
    b.ssrc = ssrc;
    b.mark = mark;
    auto raw = b.build(payload);
    EXPECT_TRUE(raw.has_value());
    return telvik::rtp::InboundRtpPacket(std::move(*raw), *telvik::Timestamp::make(ts, 90000, 0), 0,
                                         telvik::error::PacketContext::dummy(), loss);
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string fixture_path(const std::string& name) {
    return std::string(QELVOR_FIXTURES_DIR) + "/h264/" + name;
}

// RTP packets of an RFC 4571 framed capture (2-byte length, then the packet).
inline std::vector<telvik::rtp::RawPacket> read_capture_file(const std::string& path) {
    const std::string data = read_file(path);
    std::vector<telvik::rtp::RawPacket> out;
    std::size_t i = 0;
    while (i + 2 <= data.size()) {
        const std::size_t n =
            static_cast<std::uint8_t>(data[i]) << 8 | static_cast<std::uint8_t>(data[i + 1]);
        auto raw = telvik::rtp::RawPacket::parse(
            platform::Bytes::copy_from(std::string_view(data).substr(i + 2, n)));
        EXPECT_TRUE(raw.has_value());
        if (raw)
            out.push_back(std::move(*raw));
        i += 2 + n;
    }
    return out;
}

inline std::vector<telvik::rtp::RawPacket> read_capture(const std::string& name) {
    return read_capture_file(fixture_path(name));
}

struct FrameSum {
    std::size_t size;
    std::string md5;
};

// The frame lines of an `ffmpeg -f framemd5` file: size and hash.
inline std::vector<FrameSum> read_framemd5(const std::string& name) {
    std::istringstream in(read_file(fixture_path(name)));
    std::vector<FrameSum> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream ls(line);
        std::string f;
        while (std::getline(ls, f, ',')) {
            while (!f.empty() && f.front() == ' ')
                f.erase(f.begin());
            fields.push_back(f);
        }
        out.push_back({std::stoul(fields.at(4)), fields.at(5)});
    }
    return out;
}

inline std::string md5_hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// NAL units of an Annex B buffer (every start code 4 bytes long, as the fixtures are written).
inline std::vector<ByteVec> split_nals(const std::string& data) {
    std::vector<ByteVec> out;
    std::size_t pos = data.find(std::string("\0\0\0\1", 4));
    while (pos != std::string::npos) {
        const std::size_t begin = pos + 4;
        pos = data.find(std::string("\0\0\0\1", 4), begin);
        const std::size_t end = pos == std::string::npos ? data.size() : pos;
        out.emplace_back(data.begin() + begin, data.begin() + end);
    }
    return out;
}

// The fmtp text of payload type 96 in an SDP.
inline std::string sdp_fmtp(const std::string& sdp) {
    const std::string key = "a=fmtp:96 ";
    auto p = sdp.find(key);
    if (p == std::string::npos)
        return {};
    auto e = sdp.find_first_of("\r\n", p);
    return sdp.substr(p + key.size(), e - p - key.size());
}

}  // namespace h264_test
