#include "codec/aac.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "codec/bit_reader.hpp"
#include "codec/common.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text/white_space.hpp"

namespace telvik::codec::aac {

namespace {

using common::fail;

constexpr std::size_t kAdtsHeaderLen = 7;
constexpr std::size_t kMaxAdtsFrame = 8191;  // the 13-bit frame length field

// What a packet's frames are cut from: the packet itself when its buffer is (about) its own, as
// a datagram's is; else one copy of its AU data, so that frames a caller keeps do not hold a
// whole read of the connection alive. Either way no frame allocates on its own.
platform::Bytes frame_source(const platform::Bytes& payload, std::size_t from) {
    const platform::Bytes rest = payload.slice(from);
    if (payload.owner_capacity() <= 2 * payload.size() + 64)
        return rest;
    return platform::Bytes::copy_from(rest.span());
}

constexpr std::uint32_t kSamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                    22050, 16000, 12000, 11025, 8000,  7350};

constexpr ChannelConfig kChannelConfigs[7] = {
    {1, 1, "mono"}, {2, 2, "stereo"}, {3, 3, "3.0"}, {4, 4, "4.0"},
    {5, 5, "5.0"},  {6, 5, "5.1"},    {8, 7, "7.1"},
};

template <typename T>
platform::Expected<T, std::string> read(bit_reader::BitReader& r, unsigned bits,
                                        std::string_view what) {
    auto v = r.read_u32(bits);
    if (!v)
        return fail(fmt::format("unable to read {}: {}", what, v.error()));
    return static_cast<T>(*v);
}

// Index 0-12 of the table, 13 and 14 reserved, 15 an explicit 24-bit value.
platform::Expected<std::uint32_t, std::string> read_frequency(bit_reader::BitReader& r,
                                                              std::uint8_t index,
                                                              std::string_view ext_what) {
    if (index <= 12)
        return kSamplingFrequencies[index];
    if (index == 15)
        return read<std::uint32_t>(r, 24, ext_what);
    return fail(fmt::format("reserved sampling_frequency_index value 0x{:x}", index));
}

bool is_supported_core(std::uint8_t t) {
    switch (t) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 17:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view s) {
    if (s.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]);
        const int lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    std::uint16_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::string debug_opt_u16(const std::optional<std::uint16_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string pretty_opt_str(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\n    {},\n)", debug_str(*v)) : std::string("None");
}

}  // namespace

void ChannelConfig::fmt_debug(std::string& out) const {
    fmt::format_to(std::back_inserter(out),
                   "ChannelConfig {{ channels: {}, ncc: {}, name: ", channels, ncc);
    debug_str(out, name);
    out += " }";
}

platform::Expected<AudioSpecificConfig, std::string> AudioSpecificConfig::parse(
    std::span<const std::uint8_t> config) {
    bit_reader::BitReader r(config);
    AudioSpecificConfig c;
    auto aot = read<std::uint8_t>(r, 5, "audio_object_type");
    if (!aot)
        return std::unexpected(aot.error());
    c.audio_object_type = *aot;
    if (c.audio_object_type == 31) {
        auto ext = read<std::uint8_t>(r, 6, "audio_object_type ext");
        if (!ext)
            return std::unexpected(ext.error());
        c.audio_object_type = static_cast<std::uint8_t>(32 + *ext);
    }
    auto sfi = read<std::uint8_t>(r, 4, "sampling_frequency");
    if (!sfi)
        return std::unexpected(sfi.error());
    c.sampling_frequency_index = *sfi;
    auto freq = read_frequency(r, *sfi, "sampling_frequency ext");
    if (!freq)
        return std::unexpected(freq.error());
    c.sampling_frequency = *freq;

    auto chan = read<std::uint8_t>(r, 4, "channels");
    if (!chan)
        return std::unexpected(chan.error());
    if (*chan > 7)
        return fail(fmt::format("reserved channelConfiguration 0x{:x}", *chan));
    if (*chan == 0)
        return fail("program_config_element parsing unimplemented");
    c.channel_configuration = *chan;
    c.channel_config = kChannelConfigs[*chan - 1];

    if (c.audio_object_type > 29)
        return fail(fmt::format("unsupported audio_object_type {}", c.audio_object_type));
    c.core_object_type = c.audio_object_type;
    if (c.audio_object_type == 5 || c.audio_object_type == 29) {
        // Explicit HE-AAC signalling: the output frequency, then the core codec's type, which
        // the rest of the configuration follows.
        auto ext_index = read<std::uint8_t>(r, 4, "extensionSamplingFrequencyIndex");
        if (!ext_index)
            return std::unexpected(ext_index.error());
        auto ext_freq = read_frequency(r, *ext_index, "extensionSamplingFrequency");
        if (!ext_freq)
            return std::unexpected(ext_freq.error());
        c.extension_sampling_frequency = *ext_freq;
        auto second = read<std::uint8_t>(r, 5, "second audioObjectType");
        if (!second)
            return std::unexpected(second.error());
        if (*second == 22) {
            if (auto s = r.skip(4); !s)
                return fail(
                    fmt::format("unable to read extensionChannelConfiguration: {}", s.error()));
        }
        c.core_object_type = *second;
    }
    if (!is_supported_core(c.core_object_type))
        return fail(fmt::format("unsupported audio_object_type {}", c.core_object_type));

    auto flag = r.read_bool();
    if (!flag)
        return fail(fmt::format("unable to read frame_length_flag: {}", flag.error()));
    switch (c.core_object_type) {
        case 3:
            if (*flag)
                return fail("frame_length_flag must be false for AAC SSR");
            c.frame_length = 256;
            break;
        case 23:
            c.frame_length = *flag ? 480 : 512;
            break;
        default:
            c.frame_length = *flag ? 960 : 1024;
            break;
    }

    c.parameters.rfc6381_codec = fmt::format("mp4a.40.{}", c.audio_object_type);
    c.parameters.frame_length = c.frame_length;
    c.parameters.clock_rate = c.sampling_frequency;
    c.parameters.channels = c.channel_config.channels;
    c.parameters.extra_data.assign(config.begin(), config.end());
    return c;
}

Depacketizer::Depacketizer(AudioSpecificConfig config, std::vector<std::uint8_t> config_bytes)
    : config_(std::move(config)), config_bytes_(std::move(config_bytes)) {}

platform::Expected<Depacketizer, std::string> Depacketizer::create(
    std::uint32_t clock_rate, std::optional<std::uint16_t> channels,
    std::optional<std::string_view> format_specific_params) {
    if (!format_specific_params)
        return fail("AAC requires format specific params");
    std::optional<std::string> mode;
    std::optional<std::vector<std::uint8_t>> config;
    std::optional<std::uint16_t> size_length, index_length, index_delta_length;
    std::string_view rest = *format_specific_params;
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        std::string_view piece = platform::text::trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (piece.empty())
            continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            return fail(fmt::format("bad format-specific-param {}", bounded_text(piece)));
        std::string key(piece.substr(0, eq));
        for (char& ch : key)
            ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        const std::string_view value = piece.substr(eq + 1);
        if (key == "mode") {
            mode = std::string(value);
        } else if (key == "config") {
            config = decode_hex(value);
            if (!config)
                return fail("config has invalid hex encoding");
        } else if (key == "sizelength") {
            if (!(size_length = parse_u16(value)))
                return fail("bad sizeLength");
        } else if (key == "indexlength") {
            if (!(index_length = parse_u16(value)))
                return fail("bad indexLength");
        } else if (key == "indexdeltalength") {
            if (!(index_delta_length = parse_u16(value)))
                return fail("bad indexDeltaLength");
        }
    }
    if (mode != "AAC-hbr")
        return fail(fmt::format("Expected mode AAC-hbr, got {}", pretty_opt_str(mode)));
    if (!config)
        return fail("config must be specified");
    if (size_length != 13 || index_length != 3 || index_delta_length != 3) {
        return fail(fmt::format("Unexpected sizeLength={} indexLength={} indexDeltaLength={}",
                                debug_opt_u16(size_length), debug_opt_u16(index_length),
                                debug_opt_u16(index_delta_length)));
    }
    auto parsed = AudioSpecificConfig::parse(*config);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (parsed->sampling_frequency != clock_rate) {
        // HE-AAC streams may be clocked at the output frequency: frames then last twice the
        // core's samples.
        const auto ext = parsed->extension_sampling_frequency;
        if (ext && *ext == clock_rate && *ext == 2 * parsed->sampling_frequency) {
            parsed->frame_length = static_cast<std::uint16_t>(parsed->frame_length * 2);
            parsed->parameters.frame_length = parsed->frame_length;
            parsed->parameters.clock_rate = clock_rate;
        } else {
            return fail(
                fmt::format("Expected RTP clock rate {} and AAC sampling frequency {} to match",
                            clock_rate, ext.value_or(parsed->sampling_frequency)));
        }
    }
    if (channels && *channels != parsed->channel_config.channels) {
        return fail(fmt::format("Expected RTP channels {} and AAC channels {} to match",
                                debug_opt_u16(channels), to_debug(parsed->channel_config)));
    }
    return Depacketizer(std::move(*parsed), std::move(*config));
}

void Depacketizer::set_frame_format(FrameFormat format) {
    adts_ = format.adts;
    if (adts_) {
        config_.parameters.extra_data.clear();
    } else {
        config_.parameters.extra_data = config_bytes_;
    }
}

std::optional<std::string> Depacketizer::adts_refusal(std::size_t data_len) const {
    if (config_.core_object_type < 1 || config_.core_object_type > 4)
        return fmt::format("ADTS cannot carry audio object type {}", config_.core_object_type);
    if (config_.sampling_frequency_index > 12)
        return std::string("ADTS cannot carry an explicit sampling frequency");
    if (data_len + kAdtsHeaderLen > kMaxAdtsFrame) {
        return fmt::format("ADTS cannot carry a frame of {} bytes (at most {})", data_len,
                           kMaxAdtsFrame - kAdtsHeaderLen);
    }
    return std::nullopt;
}

void Depacketizer::write_adts_header(std::uint8_t* out, std::size_t data_len) const {
    const std::size_t len = data_len + kAdtsHeaderLen;
    const unsigned p = config_.core_object_type - 1u;
    const unsigned s = config_.sampling_frequency_index;
    const unsigned c = config_.channel_configuration;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<std::uint8_t>((p & 3) << 6 | s << 2 | c >> 2);
    out[3] = static_cast<std::uint8_t>((c & 3) << 6 | len >> 11);
    out[4] = static_cast<std::uint8_t>(len >> 3);
    out[5] = static_cast<std::uint8_t>((len & 7) << 5 | 0x1F);
    out[6] = 0xFC;
}

platform::Expected<platform::Bytes, std::string> Depacketizer::wrap_frame_data(
    std::span<const std::uint8_t> data) const {
    if (!adts_)
        return platform::Bytes::copy_from(data);
    if (auto refusal = adts_refusal(data.size()))
        return fail(std::move(*refusal));
    std::vector<std::uint8_t> out(kAdtsHeaderLen + data.size());
    write_adts_header(out.data(), data.size());
    std::memcpy(out.data() + kAdtsHeaderLen, data.data(), data.size());
    return platform::Bytes(std::move(out));
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt,
                                                         LossCarry& loss) {
    if (pkt.loss() > 0) {
        if (std::holds_alternative<Fragmented>(state_)) {
            LOG_DEBUG(kLogTarget,
                      "Discarding in-progress fragmented AAC frame due to loss of {} RTP packets.",
                      pkt.loss());
            state_ = Idle{true};
        }
    }
    // A malformed packet with the mark was the last of a fragment in progress: the fragment
    // ends with it (kept, it would refuse the next, intact AU too). Its packets count in the
    // next frame's loss, as when a packet does not continue it; the front counts this one.
    auto refuse = [&](std::string text) -> platform::Expected<void, std::string> {
        if (auto* frag = std::get_if<Fragmented>(&state_); frag && pkt.mark()) {
            loss.dropped(frag->packets);
            state_ = Idle{false};
        }
        return fail(std::move(text));
    };
    const platform::Bytes payload = pkt.payload();
    if (payload.size() < 2)
        return refuse("packet too short for au-header-length");
    const std::uint16_t headers_bits = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    // Every AU header of AAC-hbr is 16 bits.
    if (headers_bits % 16 != 0)
        return refuse(fmt::format("bad au-headers-length {}", headers_bits));
    const std::size_t n = headers_bits / 16;
    if (payload.size() < 2 + 2 * n)
        return refuse("packet too short for au-headers");

    if (std::holds_alternative<Ready>(state_))
        common::invariant_failed("push when in state ready");
    if (std::holds_alternative<Aggregated>(state_))
        common::invariant_failed("push when already in state aggregated");

    if (auto* idle = std::get_if<Idle>(&state_)) {
        if (n == 0)
            return fail("aggregate with no headers");
        const bool loss_flag = pkt.loss() > 0 || idle->loss_discarded;
        state_ = Aggregated{pkt, 2 + 2 * n, 0, static_cast<std::uint16_t>(n), loss_flag, {}, 0};
        return {};
    }

    auto& frag = std::get<Fragmented>(state_);
    // A packet that does not continue the fragment ends it: kept, it would turn every later
    // packet into an error too. Its packets count in the next frame's loss.
    auto drop = [&](std::string text) -> platform::Expected<void, std::string> {
        loss.dropped(frag.packets);
        state_ = Idle{false};
        return fail(std::move(text));
    };
    if (n != 1)
        return drop(fmt::format("Got {}-AU packet while fragment in progress", n));
    const auto ts_low = static_cast<std::uint16_t>(pkt.timestamp().timestamp() & 0xFFFF);
    if (ts_low != frag.timestamp_low) {
        return drop(fmt::format("Timestamp changed from 0x{:04x} to 0x{:04x} mid-fragment",
                                frag.timestamp_low, ts_low));
    }
    const std::uint16_t au_size = static_cast<std::uint16_t>((payload[2] << 8 | payload[3]) >> 3);
    if (au_size != frag.size)
        return drop(fmt::format("size changed {}->{} mid-fragment", frag.size, au_size));
    const std::size_t have = frag.buffer.size() - kAdtsHeaderLen;
    const std::size_t d = payload.size() - 4;
    if (have + d == frag.size) {
        if (!pkt.mark())
            return drop("frag not marked complete when full data present");
        frag.buffer.insert(frag.buffer.end(), payload.begin() + 4, payload.end());
        Ready ready{std::move(frag.buffer),
                    pkt.timestamp(),
                    pkt.stream_id(),
                    pkt.ctx(),
                    pkt.ssrc(),
                    pkt.sequence_number(),
                    static_cast<std::uint16_t>(std::min(frag.packets + 1, 0xFFFF))};
        state_ = std::move(ready);
    } else if (have + d > frag.size) {
        return drop("too much data in fragment");
    } else if (pkt.mark()) {
        if (frag.loss_flag) {
            state_ = Idle{false};
            return {};
        }
        return drop(fmt::format("frag marked complete when {}+{}<{}", have, d, frag.size));
    } else {
        frag.buffer.insert(frag.buffer.end(), payload.begin() + 4, payload.end());
        frag.packets = static_cast<std::uint16_t>(std::min(frag.packets + 1, 0xFFFF));
    }
    return {};
}

std::optional<PullResult> Depacketizer::pull(LossCarry& loss) {
    // The aggregate is handed out in place: it is a whole packet, not worth moving per frame.
    if (auto* agg = std::get_if<Aggregated>(&state_))
        return pull_aggregated(*agg, loss);
    auto* pending = std::get_if<Ready>(&state_);
    if (pending == nullptr)
        return std::nullopt;
    Ready ready = std::move(*pending);
    state_ = Idle{false};
    const std::size_t data_len = ready.buffer.size() - kAdtsHeaderLen;
    std::optional<std::string> refusal = adts_ ? adts_refusal(data_len) : std::nullopt;
    if (refusal) {
        loss.dropped(ready.packets);
        return PullResult(
            std::unexpect,
            DepacketizeError{ready.ctx, ready.ssrc, ready.sequence_number, std::move(*refusal)});
    }
    if (adts_)
        write_adts_header(ready.buffer.data(), data_len);
    platform::Bytes all(std::move(ready.buffer));
    EncodedAudioFrame frame{ready.ctx,
                            ready.stream_id,
                            ready.timestamp,
                            config_.frame_length,
                            0,
                            adts_ ? all : all.slice(kAdtsHeaderLen)};
    return PullResult(std::in_place, std::move(frame));
}

std::optional<PullResult> Depacketizer::pull_aggregated(Aggregated& agg, LossCarry& loss) {
    const rtp::InboundRtpPacket& pkt = agg.pkt;
    // The packet's AUs not yet handed out are lost with it.
    auto error = [&](std::string text) -> std::optional<PullResult> {
        loss.dropped(1);
        PullResult out(std::unexpect, DepacketizeError{pkt.ctx(), pkt.ssrc(), pkt.sequence_number(),
                                                       std::move(text)});
        state_ = Idle{false};
        return out;
    };
    const platform::Bytes& buf = pkt.raw().bytes();
    const std::size_t start = pkt.raw().payload_start();
    const std::size_t size = pkt.raw().payload_end() - start;
    const std::uint8_t* payload = buf.data() + start;
    const std::size_t h = 2 + 2 * std::size_t{agg.frame_index};
    const std::uint16_t header = static_cast<std::uint16_t>(payload[h] << 8 | payload[h + 1]);
    const std::size_t au_size = header >> 3;
    if ((header & 7) != 0)
        return error("interleaving not yet supported");
    const std::size_t left = size - agg.data_offset;
    if (au_size > left) {
        if (agg.frame_count > 1)
            return error("fragmented AUs must not share packets");
        if (pkt.mark()) {
            if (agg.loss_flag) {
                LOG_DEBUG(
                    kLogTarget,
                    "Discarding in-progress fragmented AAC frame due to loss of {} RTP packets.",
                    loss.carried());
                state_ = Idle{false};
                return std::nullopt;
            }
            return error("mark can't be set on beginning of fragment");
        }
        std::vector<std::uint8_t> buffer;
        buffer.reserve(kAdtsHeaderLen + au_size);
        buffer.resize(kAdtsHeaderLen);
        buffer.insert(buffer.end(), payload + agg.data_offset, payload + size);
        state_ = Fragmented{std::move(buffer),
                            static_cast<std::uint16_t>(pkt.timestamp().timestamp() & 0xFFFF),
                            static_cast<std::uint16_t>(au_size), agg.loss_flag, 1};
        return std::nullopt;
    }
    if (!pkt.mark())
        return error("mark must be set on non-fragmented au");
    const std::uint64_t delta = std::uint64_t{agg.frame_index} * config_.frame_length;
    auto ts = pkt.timestamp().try_add(delta);
    if (!ts) {
        return error(fmt::format("aggregate timestamp {} + {} overflows",
                                 to_display(pkt.timestamp()), delta));
    }
    platform::Bytes data;
    if (adts_) {
        auto wrapped =
            wrap_frame_data(std::span<const std::uint8_t>(payload + agg.data_offset, au_size));
        if (!wrapped)
            return error(std::move(wrapped.error()));
        data = std::move(*wrapped);
    } else {
        if (!agg.source) {
            agg.source = frame_source(buf.slice(start, size), agg.data_offset);
            agg.source_at = agg.data_offset;
        }
        data = agg.source->slice(agg.data_offset - agg.source_at, au_size);
    }
    PullResult out(std::in_place, std::in_place_type<EncodedAudioFrame>, pkt.ctx(), pkt.stream_id(),
                   *ts, config_.frame_length, std::uint16_t{0}, std::move(data));
    agg.data_offset += au_size;
    ++agg.frame_index;
    if (agg.frame_index == agg.frame_count)
        state_ = Idle{false};
    return out;
}

}  // namespace telvik::codec::aac
