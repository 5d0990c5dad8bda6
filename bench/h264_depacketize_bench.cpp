// Depacketizing an H.264 RTP dump held in memory (RFC 4571 framing: 2-byte length, packet).
//
// The dump comes from QELVOR_H264_DUMP (bench/h264_side_by_side makes a 1080p FU-A-heavy one
// with GStreamer's rtph264pay and runs rtph264depay on it in the same run); without it a small
// committed fixture is used. Reports CPU per packet and heap allocations per frame and packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/bytes.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace {

struct Dump {
    std::string path;
    std::vector<telvik::rtp::InboundRtpPacket> packets;
};

const Dump& dump() {
    static const Dump d = [] {
        Dump out;
        const char* env = std::getenv("QELVOR_H264_DUMP");
        std::string here = __FILE__;
        here = here.substr(0, here.rfind('/'));
        out.path = env ? env : here + "/../tests/fixtures/h264/main_1278x718_ntsc.ffmpeg.rtp";
        out.packets = bench_support::read_dump(out.path, 90000);
        return out;
    }();
    return d;
}

struct Totals {
    std::uint64_t frames = 0, bytes = 0, errors = 0;
};

// One pass over the dump with a fresh depacketizer, as a stream would see it. Kept out of line
// so that `valgrind --tool=callgrind --toggle-collect='*depacketize_dump*'` counts just this.
// The packets are handed over (moved), as the demuxer hands them.
[[gnu::noinline]] void depacketize_dump(std::vector<telvik::rtp::InboundRtpPacket>& packets,
                                        Totals& t) {
    auto front =
        telvik::codec::Depacketizer::create("video", "h264", 90000, std::nullopt, std::nullopt);
    for (auto& pkt : packets) {
        if (!front->push(std::move(pkt)))
            ++t.errors;
        while (auto item = front->pull()) {
            if (!*item) {
                ++t.errors;
                continue;
            }
            if (auto* f = std::get_if<telvik::codec::VideoFrame>(&**item)) {
                ++t.frames;
                t.bytes += f->data.size();
                benchmark::DoNotOptimize(f->data.data());
            }
        }
    }
}

void BM_H264Depacketize(benchmark::State& state) {
    const Dump& d = dump();
    Totals t;
    std::uint64_t packets = 0, allocations = 0;
    std::vector<telvik::rtp::InboundRtpPacket> batch;
    batch.reserve(d.packets.size());
    for (auto _ : state) {
        state.PauseTiming();
        batch.assign(d.packets.begin(), d.packets.end());  // shares the dump's buffer
        state.ResumeTiming();
        const std::uint64_t before = bench_support::allocations();
        depacketize_dump(batch, t);
        allocations += bench_support::allocations() - before;
        packets += d.packets.size();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(t.bytes));
    state.counters["packets"] = static_cast<double>(d.packets.size());
    state.counters["frames"] = static_cast<double>(t.frames) / iterations;
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(packets) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Including the stream's one-time set-up (depacketizer, first parameter sets, list growth).
    state.counters["allocs_per_frame"] =
        t.frames ? static_cast<double>(allocations) / static_cast<double>(t.frames) : 0.0;
    state.counters["allocs_per_packet"] =
        packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
    state.counters["errors"] = static_cast<double>(t.errors);
}
BENCHMARK(BM_H264Depacketize)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
