#pragma once
// Shared by the depacketizer benchmarks: a heap allocation counter (include in exactly one
// source file of a benchmark binary: it replaces the global operator new) and RTP dumps in
// RFC 4571 framing (2-byte length, packet) read into one buffer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "telvik/client/timeline.hpp"
#include "telvik/rtp.hpp"

namespace bench_support {
inline std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    bench_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    bench_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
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

namespace bench_support {

inline std::uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

// The packets of a dump as the in-order parser hands them on: one buffer for the whole dump
// (packets are views into it, as received frames are), timestamps extended by the client's
// timeline, gaps in the sequence numbers reported as loss. Exits when the file is unreadable.
inline std::vector<telvik::rtp::InboundRtpPacket> read_dump(const std::string& path,
                                                            std::uint32_t clock_rate) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    const platform::Bytes all(std::move(bytes));
    auto timeline = telvik::client::timeline::Timeline::make(std::nullopt, clock_rate, 0);
    std::vector<telvik::rtp::InboundRtpPacket> out;
    std::optional<std::uint16_t> next_seq;
    for (std::size_t i = 0; i + 2 <= all.size();) {
        const std::size_t n = std::size_t{all[i]} << 8 | all[i + 1];
        if (i + 2 + n > all.size())
            break;
        auto raw = telvik::rtp::RawPacket::parse(all.slice(i + 2, n));
        i += 2 + n;
        if (!raw)
            continue;
        auto ts = timeline->advance_to(raw->timestamp());
        if (!ts)
            continue;
        const std::uint16_t seq = raw->sequence_number();
        const std::uint16_t loss = next_seq ? static_cast<std::uint16_t>(seq - *next_seq) : 0;
        next_seq = static_cast<std::uint16_t>(seq + 1);
        out.emplace_back(std::move(*raw), *ts, 0, telvik::error::PacketContext::dummy(),
                         loss > 0x8000 ? 0 : loss);
    }
    return out;
}

}  // namespace bench_support
