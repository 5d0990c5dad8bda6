// Depacketizing an H.264 or H.265 RTP dump held in memory (RFC 4571 framing: 2-byte length,
// packet).
//
// The dumps come from QELVOR_H264_DUMP and QELVOR_H265_DUMP (bench/depacketize_side_by_side
// makes a 1080p FU-heavy one with GStreamer's payloader and runs its depayloader on it in the
// same run); without them small committed fixtures are used. Reports CPU per packet and heap
// allocations per frame and packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

struct Dump {
    std::string path;
    std::vector<telvik::rtp::InboundRtpPacket> packets;
};

Dump load(const char* env_name, const char* fixture) {
    Dump out;
    const char* env = std::getenv(env_name);
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    out.path = env ? env : here + "/../tests/fixtures/" + fixture;
    std::ifstream f(out.path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", out.path.c_str());
        std::exit(1);
    }
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(f)), {});
    // Packets are views into buffers of the size a connection reads into (whole packets in
    // 64 KiB buffers), as received frames are: the access-unit bound counts pinned buffers.
    std::vector<std::uint8_t> bytes;
    std::vector<platform::Bytes> chunks;
    for (std::size_t i = 0; i + 2 <= file.size();) {
        const std::size_t n = 2 + (std::size_t{file[i]} << 8 | file[i + 1]);
        if (i + n > file.size())
            break;
        if (bytes.size() + n > 65536) {
            chunks.emplace_back(std::move(bytes));
            bytes = {};
        }
        bytes.insert(bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(i),
                     file.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    chunks.emplace_back(std::move(bytes));
    std::optional<std::uint32_t> start;
    std::int64_t ext = 0;
    std::uint32_t last = 0;
    std::optional<std::uint16_t> next_seq;
    for (const platform::Bytes& all : chunks) {
        for (std::size_t i = 0; i + 2 <= all.size();) {
            const std::size_t n = std::size_t{all[i]} << 8 | all[i + 1];
            if (i + 2 + n > all.size())
                break;
            auto raw = telvik::rtp::RawPacket::parse(all.slice(i + 2, n));
            i += 2 + n;
            if (!raw)
                continue;
            const std::uint32_t ts = raw->timestamp();
            if (!start) {
                start = ts;
                ext = ts;
            } else {
                ext += static_cast<std::int32_t>(ts - last);
            }
            last = ts;
            const std::uint16_t seq = raw->sequence_number();
            const std::uint16_t loss = next_seq ? static_cast<std::uint16_t>(seq - *next_seq) : 0;
            next_seq = static_cast<std::uint16_t>(seq + 1);
            out.packets.emplace_back(std::move(*raw), *telvik::Timestamp::make(ext, 90000, *start),
                                     0, telvik::error::PacketContext::dummy(),
                                     loss > 0x8000 ? 0 : loss);
        }
    }
    return out;
}

const Dump& dump(std::string_view codec) {
    if (codec == "h265") {
        static const Dump h265 = load("QELVOR_H265_DUMP", "h265/main_640x360.gst.rtp");
        return h265;
    }
    static const Dump h264 = load("QELVOR_H264_DUMP", "h264/main_1278x718_ntsc.ffmpeg.rtp");
    return h264;
}

struct Totals {
    std::uint64_t frames = 0, bytes = 0, errors = 0;
};

// One pass over the dump with a fresh depacketizer, as a stream would see it. Kept out of line
// so that `valgrind --tool=callgrind --toggle-collect='*depacketize_dump*'` counts just this.
// The packets are handed over (moved), as the demuxer hands them.
[[gnu::noinline]] void depacketize_dump(std::string_view codec,
                                        std::vector<telvik::rtp::InboundRtpPacket>& packets,
                                        Totals& t) {
    auto front =
        telvik::codec::Depacketizer::create("video", codec, 90000, std::nullopt, std::nullopt);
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

void BM_Depacketize(benchmark::State& state, std::string_view codec) {
    const Dump& d = dump(codec);
    Totals t;
    std::uint64_t packets = 0, allocations = 0;
    std::vector<telvik::rtp::InboundRtpPacket> batch;
    batch.reserve(d.packets.size());
    for (auto _ : state) {
        state.PauseTiming();
        batch.assign(d.packets.begin(), d.packets.end());  // shares the dump's buffer
        state.ResumeTiming();
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        depacketize_dump(codec, batch, t);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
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
BENCHMARK_CAPTURE(BM_Depacketize, h264, "h264")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Depacketize, h265, "h265")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
