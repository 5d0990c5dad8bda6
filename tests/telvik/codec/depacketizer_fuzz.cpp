// Fuzz target for the JPEG, AAC, simple audio, G.723 and ONVIF metadata depacketizers behind
// the front. The first input byte picks the stream; the rest is a run of packets, each a flags
// byte (bit 0 the mark bit, bits 1-2 the loss reported, bits 3-7 the timestamp step), a 2-byte
// big-endian payload length and the payload (cut short at the end of the input). Whatever
// arrives, every push and pull returns a value and every item is well formed;
// depacketizer_fuzz_check names the first property that does not hold (empty when all do).
// Built with libFuzzer by scripts/fuzz depacketizer (TELVIK_LIBFUZZER; a broken property aborts
// there); the unit suite replays depacketizer_corpus/ (the first packets of the committed
// captures, and hand-built G.723 and metadata packets) and a fixed-seed mutation stream.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik_fuzz {

namespace {

struct Stream {
    const char* media;
    const char* encoding;
    std::uint32_t clock_rate;
    std::optional<std::uint16_t> channels;
    const char* fmtp;
    bool adts;
    std::uint32_t bits;  // simple audio: bits per sample
};

constexpr const char* kAacFmtp =
    "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
    "config=121056E500";
constexpr Stream kStreams[] = {
    {"video", "jpeg", 90000, std::nullopt, nullptr, false, 0},
    {"audio", "mpeg4-generic", 44100, 2, kAacFmtp, false, 0},
    {"audio", "mpeg4-generic", 44100, 2, kAacFmtp, true, 0},
    {"audio", "pcmu", 8000, 1, nullptr, false, 8},
    {"audio", "l16", 44100, 2, nullptr, false, 16},
    {"audio", "g726-24", 8000, 1, nullptr, false, 3},
    {"audio", "g723", 8000, std::nullopt, nullptr, false, 0},
    {"application", "vnd.onvif.metadata", 90000, std::nullopt, nullptr, false, 0},
};

std::string check_item(const Stream& s, const telvik::codec::CodecItem& item) {
    if (const auto* v = std::get_if<telvik::codec::VideoFrame>(&item)) {
        const auto& d = v->data;
        if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[d.size() - 2] != 0xFF ||
            d.back() != 0xD9)
            return "JPEG picture not from SOI to EOI";
        if (d.size() > 2'100'000)
            return "JPEG picture over its bound";
        if (!v->is_random_access_point || !v->is_disposable)
            return "JPEG picture flags";
        return {};
    }
    if (const auto* a = std::get_if<telvik::codec::EncodedAudioFrame>(&item)) {
        if (a->frame_length == 0)
            return "audio frame of no samples";
        if (s.bits != 0 && a->frame_length != 8 * a->data.size() / s.bits)
            return "simple audio frame length";
        if (s.adts) {
            if (a->data.size() < 7 || a->data[0] != 0xFF || (a->data[1] & 0xF0) != 0xF0)
                return "ADTS frame without its header";
            const std::size_t len = (std::size_t{a->data[3]} & 3) << 11 |
                                    std::size_t{a->data[4]} << 3 | a->data[5] >> 5;
            if (len != a->data.size())
                return "ADTS length field";
        }
        return {};
    }
    if (const auto* m = std::get_if<telvik::codec::MetadataMessageFrame>(&item)) {
        if (m->data.size() > 4 * 1024 * 1024)
            return "metadata message over its bound";
        return {};
    }
    return "an item no depacketizer makes";
}

}  // namespace

std::string depacketizer_fuzz_check(const std::uint8_t* data, std::size_t size,
                                    std::size_t* items) {
    if (size == 0)
        return {};
    const Stream& s = kStreams[data[0] % std::size(kStreams)];
    auto d = telvik::codec::Depacketizer::create(
        s.media, s.encoding, s.clock_rate, s.channels,
        s.fmtp ? std::optional<std::string_view>(s.fmtp) : std::nullopt);
    if (!d)
        return "no depacketizer: " + d.error();
    if (s.adts)
        d->set_frame_format({false, true, telvik::codec::ParameterSetInsertion::Always});
    std::uint32_t ts = 0;
    std::uint16_t seq = 0;
    for (std::size_t i = 1; i + 3 <= size;) {
        const std::uint8_t flags = data[i];
        const std::size_t len =
            std::min<std::size_t>(std::size_t{data[i + 1]} << 8 | data[i + 2], size - i - 3);
        telvik::rtp::RawPacketBuilder b;
        b.sequence_number = seq++;
        b.timestamp = ts;
        b.payload_type = 96;
        b.mark = (flags & 1) != 0;
        auto raw = b.build(std::span<const std::uint8_t>(data + i + 3, len));
        i += 3 + len;
        if (!raw)
            return "packet not built";
        auto stamp = telvik::Timestamp::make(ts, s.clock_rate, 0);
        ts += static_cast<std::uint32_t>(flags >> 3) * 1000;
        const auto loss = static_cast<std::uint16_t>((flags >> 1) & 3);
        auto r = d->push(telvik::rtp::InboundRtpPacket(
            std::move(*raw), *stamp, 0, telvik::error::PacketContext::dummy(), loss));
        if (!r && r.error().empty())
            return "push error without a text";
        while (auto item = d->pull()) {
            if (!item->has_value()) {
                if (item->error().description.empty())
                    return "pull error without a text";
                continue;
            }
            if (auto bad = check_item(s, **item); !bad.empty())
                return bad;
            if (items)
                ++*items;
        }
    }
    return {};
}

}  // namespace telvik_fuzz

#ifdef TELVIK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!telvik_fuzz::depacketizer_fuzz_check(data, size, nullptr).empty())
        std::abort();
    return 0;
}
#endif
