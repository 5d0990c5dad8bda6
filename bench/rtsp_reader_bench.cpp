// RTSP reader throughput on a recorded stream of interleaved RTP frames from the test camera
// (tests/fixtures/rtsp/bench_stream.bin, repeated to 32 MiB), against memcpy bandwidth
// measured in the same run. "vs_memcpy" is the reader's bytes per second divided by
// memcpy's (best pass of each, timed back to back). The bytewise runs feed one byte per call at
// growing sizes: their time per byte stays flat (linear in the input).
//     cmake -B build-bench -DQELVOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release && \
//     cmake --build build-bench --target bench_rtsp_reader_bench && \
//     build-bench/bench_rtsp_reader_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtsp/parse.hpp"
#include "transport/codec.hpp"

// Heap blocks taken by the process, for BM_CodecReadsAllocations.
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using telvik::rtsp::inputs::Contiguous;
using telvik::rtsp::parse::Parser;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kStreamSize = 32u << 20;

// The interleaved frames of the recording (the PLAY and TEARDOWN responses dropped).
std::vector<std::uint8_t> recorded_frames() {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures/rtsp/bench_stream.bin";
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> d{std::istreambuf_iterator<char>(f), {}};
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i + 4 <= d.size();) {
        if (d[i] != '$') {
            const auto end =
                std::string_view(reinterpret_cast<const char*>(d.data()) + i, d.size() - i)
                    .find("\r\n\r\n");
            if (end == std::string_view::npos)
                break;
            i += end + 4;
            continue;
        }
        const std::size_t n = 4 + (std::size_t{d[i + 2]} << 8 | d[i + 3]);
        frames.insert(frames.end(), d.begin() + i, d.begin() + i + n);
        i += n;
    }
    if (frames.empty())
        throw std::runtime_error("no frames in " + path.string());
    return frames;
}

const std::vector<std::uint8_t>& stream() {
    static const std::vector<std::uint8_t> s = [] {
        const auto frames = recorded_frames();
        std::vector<std::uint8_t> out;
        out.reserve(kStreamSize + frames.size());
        while (out.size() < kStreamSize)
            out.insert(out.end(), frames.begin(), frames.end());
        return out;
    }();
    return s;
}

std::size_t frame_count() {
    static const std::size_t n = [] {
        std::size_t count = 0;
        const auto& s = stream();
        for (std::size_t i = 0; i < s.size(); i += 4 + (std::size_t{s[i + 2]} << 8 | s[i + 3]))
            ++count;
        return count;
    }();
    return n;
}

void copy_in_chunks(const std::vector<std::uint8_t>& src, std::vector<std::uint8_t>& dst) {
    for (std::size_t at = 0; at < src.size(); at += kChunk)
        std::memcpy(dst.data() + (at % (4 * kChunk)), src.data() + at,
                    std::min(kChunk, src.size() - at));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
}

template <typename F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times one pass of the reader and one memcpy pass of the same stream in
// 64 KiB chunks, back to back; the best of each over the run gives the ratio, which keeps
// it fair on a machine that others share.
struct Versus {
    double best_reader = 1e9;
    double best_memcpy = 1e9;
    std::vector<std::uint8_t> dst = std::vector<std::uint8_t>(4 * kChunk);

    template <typename F>
    void iteration(F&& reader_pass) {
        best_reader = std::min(best_reader, seconds_of(reader_pass));
        best_memcpy = std::min(best_memcpy, seconds_of([&] { copy_in_chunks(stream(), dst); }));
    }
    void report(benchmark::State& state) const {
        const double size = static_cast<double>(stream().size());
        state.counters["reader_GiB/s"] = size / best_reader / (1u << 30);
        state.counters["memcpy_GiB/s"] = size / best_memcpy / (1u << 30);
        state.counters["vs_memcpy"] = best_memcpy / best_reader;
    }
};

void BM_Memcpy64K(benchmark::State& state) {
    const auto& s = stream();
    std::vector<std::uint8_t> dst(4 * kChunk);
    for (auto _ : state)
        copy_in_chunks(s, dst);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Memcpy64K)->Unit(benchmark::kMillisecond);

// The reader alone, its owner keeping the unconsumed tail in front of each new chunk.
void BM_Reader64K(benchmark::State& state) {
    const auto& s = stream();
    std::vector<std::uint8_t> buf(2 * kChunk + 65536);
    Versus v;
    for (auto _ : state) {
        std::size_t frames = 0;
        v.iteration([&] {
            Parser p;
            std::size_t have = 0;
            for (std::size_t at = 0; at < s.size(); at += kChunk) {
                const std::size_t n = std::min(kChunk, s.size() - at);
                std::memcpy(buf.data() + have, s.data() + at, n);
                have += n;
                Contiguous in(std::span<const std::uint8_t>(buf.data(), have));
                for (;;) {
                    auto r = p.feed(in);
                    if (!r)
                        break;
                    benchmark::DoNotOptimize(r->body.data());
                    ++frames;
                }
                const std::size_t rest = have - in.consumed();
                std::memmove(buf.data(), buf.data() + in.consumed(), rest);
                have = rest;
            }
        });
        if (frames != frame_count())
            state.SkipWithError("wrong frame count");
    }
    v.report(state);
}
BENCHMARK(BM_Reader64K)->Unit(benchmark::kMillisecond);

// The connection's receive side: chunks into the buffer, messages with shared zero-copy bodies
// and their receive contexts.
// Every message the codec holds now, each body dropped at once; how many there were.
std::size_t decode_all(telvik::transport::Codec& codec) {
    std::size_t n = 0;
    for (;;) {
        auto d = codec.decode();
        auto* m = std::get_if<telvik::transport::ReceivedMessage>(&d);
        if (!m)
            return n;
        benchmark::DoNotOptimize(m->msg.as_data()->body.data());
        ++n;
    }
}

void BM_Codec64K(benchmark::State& state) {
    const auto& s = stream();
    Versus v;
    for (auto _ : state) {
        std::size_t frames = 0;
        v.iteration([&] {
            telvik::transport::Codec codec(telvik::error::ConnectionContext::dummy());
            for (std::size_t at = 0; at < s.size(); at += kChunk) {
                const std::size_t n = std::min(kChunk, s.size() - at);
                codec.append(std::span<const std::uint8_t>(s.data() + at, n));
                frames += decode_all(codec);
            }
        });
        if (frames != frame_count())
            state.SkipWithError("wrong frame count");
    }
    v.report(state);
}
BENCHMARK(BM_Codec64K)->Unit(benchmark::kMillisecond);

// As the connection reads: into the space prepare() gives (at most one buffer's free room), 8 KiB
// at a time, each body dropped once decoded. "allocs/msg" counts the heap blocks taken per
// message; the codec's own share of it is the receive buffers.
void BM_CodecReadsAllocations(benchmark::State& state) {
    const auto& s = stream();
    std::size_t frames = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        telvik::transport::Codec codec(telvik::error::ConnectionContext::dummy());
        const std::uint64_t before = g_allocations.load();
        for (std::size_t at = 0; at < s.size();) {
            auto space = codec.prepare();
            const std::size_t n = std::min({space.size(), std::size_t{8192}, s.size() - at});
            std::memcpy(space.data(), s.data() + at, n);
            codec.commit(n);
            at += n;
            frames += decode_all(codec);
        }
        blocks += g_allocations.load() - before;
    }
    state.counters["allocs/msg"] =
        static_cast<double>(blocks) / static_cast<double>(std::max<std::size_t>(frames, 1));
}
BENCHMARK(BM_CodecReadsAllocations)->Unit(benchmark::kMillisecond);

// One byte per call, for the first N bytes of the stream.
void BM_ReaderBytewise(benchmark::State& state) {
    const auto& s = stream();
    const std::size_t total = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buf(70000);
    for (auto _ : state) {
        Parser p;
        std::size_t have = 0;
        for (std::size_t at = 0; at < total; ++at) {
            buf[have++] = s[at];
            Contiguous in(std::span<const std::uint8_t>(buf.data(), have));
            for (;;) {
                auto r = p.feed(in);
                if (!r)
                    break;
                benchmark::DoNotOptimize(r->body.data());
            }
            if (in.consumed() > 0) {
                have -= in.consumed();
                std::memmove(buf.data(), buf.data() + in.consumed(), have);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetComplexityN(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ReaderBytewise)
    ->RangeMultiplier(4)
    ->Range(1 << 16, 1 << 22)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
