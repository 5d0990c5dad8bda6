// Depacketizing JPEG, AAC, simple audio, G.723 and ONVIF metadata packets held in memory.
//
// RTP dumps are RFC 4571 framed (2-byte length, packet). QELVOR_JPEG_DUMP and QELVOR_AAC_DUMP
// (with its SDP fmtp in QELVOR_AAC_FMTP) name larger ones (bench/audio_jpeg_side_by_side makes
// them and runs GStreamer's rtpjpegdepay and rtpmp4gdepay on the same packets); without them the
// committed fixtures are used. G.723 and ONVIF packets are made here. Reports CPU per packet and
// heap allocations per packet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/bytes.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace {

using Packets = std::vector<telvik::rtp::InboundRtpPacket>;

std::string fixture(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../tests/fixtures/audio_jpeg/" + name;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

using bench_support::read_dump;

// Packets built here: `count` payloads of `make(i)` bytes, the mark bit from `mark(i)`.
template <typename MakePayload, typename Mark>
Packets make_packets(std::size_t count, std::uint32_t clock_rate, std::uint32_t ts_step,
                     MakePayload&& make, Mark&& mark) {
    Packets out;
    std::uint32_t ts = 0;
    for (std::size_t i = 0; i < count; ++i) {
        telvik::rtp::RawPacketBuilder b;
        b.sequence_number = static_cast<std::uint16_t>(i);
        b.timestamp = ts;
        b.payload_type = 96;
        b.mark = mark(i);
        const std::vector<std::uint8_t> payload = make(i);
        auto raw = b.build(payload);
        out.emplace_back(std::move(*raw), *telvik::Timestamp::make(ts, clock_rate, 0), 0,
                         telvik::error::PacketContext::dummy(), 0);
        if (b.mark)
            ts += ts_step;
    }
    return out;
}

struct Stream {
    const char* media;
    const char* encoding;
    std::uint32_t clock_rate;
    std::optional<std::uint16_t> channels;
    std::string fmtp;
    bool adts = false;
    Packets packets;
};

const Stream& stream(const std::string& which) {
    static const auto streams = [] {
        std::vector<std::pair<std::string, Stream>> s;
        s.push_back(
            {"jpeg",
             {"video", "jpeg", 90000, std::nullopt, "", false,
              read_dump(env_or("QELVOR_JPEG_DUMP", fixture("jpeg420_libjpeg.rtp")), 90000)}});
        const std::string aac_fmtp =
            env_or("QELVOR_AAC_FMTP",
                   "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                   "indexdeltalength=3; config=121056E500");
        s.push_back({"aac",
                     {"audio", "mpeg4-generic", 44100, 2, aac_fmtp, false,
                      read_dump(env_or("QELVOR_AAC_DUMP", fixture("aac_aggregated.rtp")), 44100)}});
        s.push_back({"aac_adts",
                     {"audio", "mpeg4-generic", 44100, 2, aac_fmtp, true,
                      read_dump(env_or("QELVOR_AAC_DUMP", fixture("aac_aggregated.rtp")), 44100)}});
        s.push_back({"aac_fragmented",
                     {"audio", "mpeg4-generic", 44100, 2, aac_fmtp, false,
                      read_dump(fixture("aac_fragmented.rtp"), 44100)}});
        s.push_back(
            {"pcmu", {"audio", "pcmu", 8000, 1, "", false, read_dump(fixture("pcmu.rtp"), 8000)}});
        s.push_back(
            {"l16_stereo",
             {"audio", "l16", 44100, 2, "", false, read_dump(fixture("l16_stereo.rtp"), 44100)}});
        s.push_back({"g723",
                     {"audio", "g723", 8000, std::nullopt, "", false,
                      make_packets(
                          1000, 8000, 240,
                          [](std::size_t i) {
                              return std::vector<std::uint8_t>(i % 2 ? 20 : 24,
                                                               static_cast<std::uint8_t>(i % 2));
                          },
                          [](std::size_t) { return true; })}});
        // A 3 KB document in 1400-byte packets, and one-packet event messages.
        s.push_back({"onvif",
                     {"application", "vnd.onvif.metadata", 90000, std::nullopt, "", false,
                      make_packets(
                          999, 90000, 3000,
                          [](std::size_t i) {
                              return std::vector<std::uint8_t>(i % 3 == 2 ? 300 : 1400, 'x');
                          },
                          [](std::size_t i) { return i % 3 == 2; })}});
        s.push_back({"onvif_single",
                     {"application", "vnd.onvif.metadata", 90000, std::nullopt, "", false,
                      make_packets(
                          1000, 90000, 3000,
                          [](std::size_t) { return std::vector<std::uint8_t>(600, 'x'); },
                          [](std::size_t) { return true; })}});
        return s;
    }();
    for (const auto& [name, s] : streams) {
        if (name == which)
            return s;
    }
    std::fprintf(stderr, "no stream %s\n", which.c_str());
    std::exit(1);
}

struct Totals {
    std::uint64_t items = 0, bytes = 0, errors = 0;
};

// One pass over the packets with a fresh depacketizer, as a stream would see it. Kept out of
// line so that `valgrind --tool=callgrind --toggle-collect='*depacketize_dump*'` counts just
// this. The packets are handed over (moved), as the demuxer hands them.
[[gnu::noinline]] void depacketize_dump(const Stream& s, Packets& packets, Totals& t) {
    auto front = telvik::codec::Depacketizer::create(
        s.media, s.encoding, s.clock_rate, s.channels,
        s.fmtp.empty() ? std::nullopt : std::optional<std::string_view>(s.fmtp));
    if (!front) {
        ++t.errors;
        return;
    }
    if (s.adts)
        front->set_frame_format(telvik::codec::FrameFormat{false, true, {}});
    for (auto& pkt : packets) {
        if (!front->push(std::move(pkt)))
            ++t.errors;
        while (auto item = front->pull()) {
            if (!*item) {
                ++t.errors;
                continue;
            }
            ++t.items;
            std::visit(
                [&t](const auto& v) {
                    if constexpr (requires { v.data.size(); }) {
                        t.bytes += v.data.size();
                        benchmark::DoNotOptimize(v.data.data());
                    }
                },
                **item);
        }
    }
}

void BM_Depacketize(benchmark::State& state, const char* which) {
    const Stream& s = stream(which);
    Totals t;
    std::uint64_t packets = 0, allocations = 0;
    Packets batch;
    batch.reserve(s.packets.size());
    for (auto _ : state) {
        state.PauseTiming();
        batch.assign(s.packets.begin(), s.packets.end());  // shares the dump's buffer
        state.ResumeTiming();
        const std::uint64_t before = bench_support::allocations();
        depacketize_dump(s, batch, t);
        allocations += bench_support::allocations() - before;
        packets += s.packets.size();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(t.bytes));
    state.counters["packets"] = static_cast<double>(s.packets.size());
    state.counters["items"] = static_cast<double>(t.items) / iterations;
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(packets) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Including the stream's one-time set-up (depacketizer, first tables).
    state.counters["allocs_per_packet"] =
        packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
    state.counters["errors"] = static_cast<double>(t.errors);
}

BENCHMARK_CAPTURE(BM_Depacketize, jpeg, "jpeg")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, aac, "aac")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, aac_adts, "aac_adts")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, aac_fragmented, "aac_fragmented")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, pcmu, "pcmu")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, l16_stereo, "l16_stereo")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, g723, "g723")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, onvif, "onvif")->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, onvif_single, "onvif_single")->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
