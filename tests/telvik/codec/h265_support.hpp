#pragma once
// Helpers for the H.265 tests: NAL units with 2-byte headers, an SPS/PPS builder, fixtures.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "codec/h265/nal.hpp"
#include "h264_support.hpp"

namespace h265_test {

using h264_test::BitWriter;
using h264_test::ByteVec;

// Emulation prevention inserted into `rbsp`, the two header bytes in front.
inline ByteVec to_nal(std::uint8_t h0, std::uint8_t h1, const ByteVec& rbsp) {
    ByteVec one = h264_test::to_nal(h1, rbsp);
    one.insert(one.begin(), h0);
    return one;
}

inline std::string fixture_path(const std::string& name) {
    return std::string(QELVOR_FIXTURES_DIR) + "/h265/" + name;
}

// RTP packets of an RFC 4571 framed capture (2-byte length, then the packet).
inline std::vector<telvik::rtp::RawPacket> read_capture(const std::string& name) {
    return h264_test::read_capture_file(fixture_path(name));
}

inline nlohmann::json expected() {
    return nlohmann::json::parse(h264_test::read_file(fixture_path("expected.json")));
}

constexpr std::array<std::uint8_t, 11> kMainProfile = {0x01, 0x60, 0x00, 0x00, 0x00, 0xB0,
                                                       0x00, 0x00, 0x00, 0x00, 0x00};

struct SpsFields {
    std::uint32_t max_sub_layers_minus1 = 0;
    std::array<std::uint8_t, 11> profile = kMainProfile;
    std::uint32_t level = 93;
    std::uint32_t chroma_format_idc = 1;
    std::uint32_t width = 1920;
    std::uint32_t height = 1088;
    std::optional<std::array<std::uint32_t, 4>> conformance_window =
        std::nullopt;  // left, right, top, bottom
    std::uint32_t bit_depth_luma_minus8 = 0;
    bool vui = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timing = std::nullopt;  // VUI
    std::optional<std::uint32_t> min_spatial_segmentation_idc = std::nullopt;      // VUI
    std::uint32_t extension_4bits = 0;
    bool trailing_junk = false;
};

inline ByteVec sps_nal(const SpsFields& s = {}) {
    BitWriter w;
    w.put(4, 0).put(3, s.max_sub_layers_minus1).flag(true);
    for (auto b : s.profile)
        w.put(8, b);
    w.put(8, s.level);
    if (s.max_sub_layers_minus1 > 0)
        w.put(16, 0);
    w.ue(0).ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3)
        w.flag(false);
    w.ue(s.width).ue(s.height);
    w.flag(s.conformance_window.has_value());
    if (s.conformance_window) {
        for (auto v : *s.conformance_window)
            w.ue(v);
    }
    w.ue(s.bit_depth_luma_minus8).ue(0).ue(4).flag(true);
    for (std::uint32_t i = 0; i <= s.max_sub_layers_minus1; ++i)
        w.ue(4).ue(0).ue(0);
    w.ue(0).ue(3).ue(0).ue(3).ue(0).ue(0);  // coding block and transform sizes
    w.flag(false);                          // scaling_list_enabled_flag
    w.flag(false).flag(true).flag(false);   // amp, sao, pcm
    w.ue(0);                                // num_short_term_ref_pic_sets
    w.flag(false).flag(true).flag(true);    // long-term refs, tmvp, strong intra smoothing
    w.flag(s.vui);
    if (s.vui) {
        w.put(8, 0);  // aspect ratio ... default display window flags
        w.flag(s.timing.has_value());
        if (s.timing) {
            w.put(32, s.timing->first).put(32, s.timing->second);
            w.flag(false).flag(false);  // poc proportional, hrd
        }
        w.flag(s.min_spatial_segmentation_idc.has_value());
        if (s.min_spatial_segmentation_idc) {
            w.flag(false).flag(true).flag(false).ue(*s.min_spatial_segmentation_idc);
            w.ue(2).ue(1).ue(15).ue(15);
        }
    }
    w.flag(s.extension_4bits != 0);
    if (s.extension_4bits != 0)
        w.put(4, 0).put(4, s.extension_4bits);
    w.trailing();
    ByteVec rbsp = w.bytes();
    if (s.trailing_junk)
        rbsp.insert(rbsp.end(), {0x12, 0x34});
    return to_nal(0x42, 0x01, rbsp);
}

struct PpsSpec {
    bool tiles = false;
    bool entropy_coding_sync = false;
    std::optional<std::array<bool, 4>> extension_flags = std::nullopt;  // range, ml, 3d, scc
    bool trailing_junk = false;
};

inline ByteVec pps_nal(const PpsSpec& p = {}) {
    BitWriter w;
    w.ue(0).ue(0).flag(false).flag(false).put(3, 0).flag(false).flag(false);
    w.ue(0).ue(0).se(0).flag(false).flag(false).flag(false);  // .. cu_qp_delta_enabled_flag
    w.se(0).se(0).flag(false).flag(false).flag(false).flag(false);
    w.flag(p.tiles).flag(p.entropy_coding_sync);
    if (p.tiles)
        w.ue(1).ue(1).flag(true).flag(true);  // 2x2 uniform, loop filter across tiles
    w.flag(true).flag(false);                 // loop filter across slices, deblocking control
    w.flag(false).flag(false).ue(0).flag(false);
    w.flag(p.extension_flags.has_value());
    if (p.extension_flags) {
        for (bool b : *p.extension_flags)
            w.flag(b);
        w.put(4, 0);
    }
    w.trailing();
    ByteVec rbsp = w.bytes();
    if (p.trailing_junk)
        rbsp.insert(rbsp.end(), {0x12, 0x34});
    return to_nal(0x44, 0x01, rbsp);
}

// A VPS body is never parsed: its header is what counts.
inline ByteVec vps_nal(std::uint8_t salt = 0) {
    return {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, salt, 0x60};
}

}  // namespace h265_test
