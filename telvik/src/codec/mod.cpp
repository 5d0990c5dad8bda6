// The depacketizer front and the debug forms of the codec items.
#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "codec/aac.hpp"
#include "codec/g723.hpp"
#include "codec/h264.hpp"
#include "codec/h265.hpp"
#include "codec/jpeg.hpp"
#include "codec/loss.hpp"
#include "codec/onvif.hpp"
#include "codec/simple_audio.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "telvik/codec.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec {

namespace {
constexpr std::string_view kLogTarget = "telvik::codec";

// Bits per sample of the sample-based audio encodings ("u8", not "l8").
std::optional<std::uint32_t> simple_audio_bits(std::string_view encoding_name) {
    struct Entry {
        std::string_view name;
        std::uint32_t bits;
    };
    static constexpr Entry kTable[] = {
        {"u8", 8},   {"l16", 16},    {"pcma", 8},    {"pcmu", 8},    {"g722", 8},
        {"dvi4", 4}, {"g726-16", 2}, {"g726-24", 3}, {"g726-32", 4}, {"g726-40", 5},
    };
    for (const auto& e : kTable) {
        if (e.name == encoding_name)
            return e.bits;
    }
    return std::nullopt;
}
}  // namespace

void VideoFrame::fmt_debug(std::string& out) const {
    out += "VideoFrame { timestamp: ";
    timestamp.fmt_debug(out);
    out += ", start_ctx: ";
    start_ctx.fmt_debug(out);
    out += ", end_ctx: ";
    end_ctx.fmt_debug(out);
    fmt::format_to(std::back_inserter(out),
                   ", loss: {}, has_new_parameters: {}, is_random_access_point: {}, "
                   "is_disposable: {}, data: ",
                   loss, has_new_parameters, is_random_access_point, is_disposable);
    hex::LimitedHex{data, 64}.fmt_debug(out);
    out += " }";
}

void DepacketizeError::fmt_debug(std::string& out) const {
    out += "DepacketizeError { pkt_ctx: ";
    pkt_ctx.fmt_debug(out);
    fmt::format_to(std::back_inserter(out), ", ssrc: {}, sequence_number: {}, description: ", ssrc,
                   sequence_number);
    debug_str(out, description);
    out += " }";
}

// One owned inner depacketizer per stream.
struct Depacketizer::Inner {
    std::variant<aac::Depacketizer, simple_audio::Depacketizer, g723::Depacketizer,
                 h264::Depacketizer, h265::Depacketizer, onvif::Depacketizer, jpeg::Depacketizer>
        value;
    LossCarry loss;
};

Depacketizer::Depacketizer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Depacketizer::Depacketizer(Depacketizer&&) noexcept = default;
Depacketizer& Depacketizer::operator=(Depacketizer&&) noexcept = default;
Depacketizer::~Depacketizer() = default;

platform::Expected<Depacketizer, std::string> Depacketizer::create(
    std::string_view media, std::string_view encoding_name, std::uint32_t clock_rate,
    std::optional<std::uint16_t> channels, std::optional<std::string_view> format_specific_params) {
    auto make = [](auto inner) {
        return Depacketizer(std::make_unique<Inner>(Inner{std::move(inner), {}}));
    };
    auto made = [&](auto d) -> platform::Expected<Depacketizer, std::string> {
        if (!d)
            return std::unexpected(std::move(d.error()));
        return make(std::move(*d));
    };
    if (media == "video" && encoding_name == "h264")
        return made(h264::Depacketizer::create(clock_rate, format_specific_params));
    if (media == "video" && encoding_name == "h265")
        return made(h265::Depacketizer::create(clock_rate, format_specific_params));
    if (encoding_name == "jpeg" && (media == "video" || media == "image"))
        return make(jpeg::Depacketizer());
    if (media == "application") {
        if (auto compression = onvif::compression_of(encoding_name))
            return make(onvif::Depacketizer(*compression));
    }
    if (media == "audio") {
        if (encoding_name == "mpeg4-generic")
            return made(aac::Depacketizer::create(clock_rate, channels, format_specific_params));
        if (encoding_name == "g723")
            return made(g723::Depacketizer::create(clock_rate));
        if (auto bits = simple_audio_bits(encoding_name))
            return make(simple_audio::Depacketizer(clock_rate, channels.value_or(1), *bits));
    }
    std::string reason =
        fmt::format("no depacketizer for media/encoding_name {}/{}", media, encoding_name);
    LOG_INFO(kLogTarget, "{}", reason);
    return std::unexpected(std::move(reason));
}

Depacketizer::Kind Depacketizer::kind() const {
    return std::visit(
        [](const auto& d) -> Kind {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, aac::Depacketizer>)
                return Kind::Aac;
            else if constexpr (std::is_same_v<T, simple_audio::Depacketizer>)
                return Kind::SimpleAudio;
            else if constexpr (std::is_same_v<T, g723::Depacketizer>)
                return Kind::G723;
            else if constexpr (std::is_same_v<T, h264::Depacketizer>)
                return Kind::H264;
            else if constexpr (std::is_same_v<T, h265::Depacketizer>)
                return Kind::H265;
            else if constexpr (std::is_same_v<T, onvif::Depacketizer>)
                return Kind::Onvif;
            else if constexpr (std::is_same_v<T, jpeg::Depacketizer>)
                return Kind::Jpeg;
        },
        inner_->value);
}

platform::Expected<void, std::string> Depacketizer::push(rtp::InboundRtpPacket pkt) {
    return std::visit([&](auto& d) { return inner_->loss.push(d, pkt); }, inner_->value);
}

std::optional<PullResult> Depacketizer::pull() {
    return std::visit([this](auto& d) { return inner_->loss.pull(d); }, inner_->value);
}

void Depacketizer::set_frame_format(FrameFormat format) {
    std::visit([format](auto& d) { d.set_frame_format(format); }, inner_->value);
}

std::optional<StreamParameters> Depacketizer::parameters() const {
    return std::visit(
        [](const auto& d) -> std::optional<StreamParameters> {
            // Video parameters may be unknown yet; audio and message ones are always there.
            if (const auto* p = d.parameters())
                return StreamParameters(*p);
            return std::nullopt;
        },
        inner_->value);
}

}  // namespace telvik::codec
