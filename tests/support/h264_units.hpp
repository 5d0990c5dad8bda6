#pragma once
// H.264 elementary streams (Annex B) cut into access units as the RTSP session hands them out:
// SPS and PPS apart, each access unit's NAL units with 4-byte big-endian lengths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// An elementary stream as the session delivers it: SPS and PPS apart, access units with
// 4-byte length prefixes and without parameter sets.
// `Frame` has `timestamp` (3600 ticks apart from 0), `is_random_access_point` and `data`.
template <typename Frame>
struct BasicStream {
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
    std::vector<Frame> frames;
};

template <typename Frame>
BasicStream<Frame> split_annex_b(const std::vector<std::uint8_t>& es) {
    // NAL units between start codes.
    std::vector<std::pair<std::size_t, std::size_t>> nals;
    std::size_t i = 0, start = std::string::npos;
    const std::size_t n = es.size();
    while (i + 3 <= n) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && es[end - 1] == 0)
                    --end;
                nals.emplace_back(start, end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < n)
        nals.emplace_back(start, n);

    BasicStream<Frame> s;
    Frame cur;
    bool cur_vcl = false, cur_non_idr = false;
    std::int64_t ts = 0;
    const auto flush = [&] {
        if (cur.data.empty())
            return;
        cur.is_random_access_point = !cur_non_idr;
        cur.timestamp = ts;
        ts += 3600;
        s.frames.push_back(std::move(cur));
        cur = {};
        cur_vcl = cur_non_idr = false;
    };
    for (auto [b, e] : nals) {
        const std::uint8_t type = es[b] & 0x1F;
        const bool vcl = type >= 1 && type <= 5;
        // A new picture starts at an AUD, at parameter sets after a picture, or at a slice with
        // first_mb_in_slice 0 after a picture.
        const bool first_mb_zero = vcl && e > b + 1 && (es[b + 1] & 0x80);
        if (cur_vcl && (type == 9 || type == 7 || type == 8 || type == 6 || first_mb_zero))
            flush();
        if (type == 7) {
            s.sps.assign(es.begin() + b, es.begin() + e);
            continue;
        }
        if (type == 8) {
            s.pps.assign(es.begin() + b, es.begin() + e);
            continue;
        }
        if (type == 9)
            continue;
        const std::uint32_t len = static_cast<std::uint32_t>(e - b);
        for (int k = 3; k >= 0; --k)
            cur.data.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
        cur.data.insert(cur.data.end(), es.begin() + b, es.begin() + e);
        if (vcl) {
            cur_vcl = true;
            if (type != 5)
                cur_non_idr = true;
        }
    }
    flush();
    return s;
}

}  // namespace test_support
