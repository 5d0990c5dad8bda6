// The depacketizer front and the debug forms of the codec items.
#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "codec/h264.hpp"
#include "codec/h265.hpp"
#include "platform/log.hpp"
#include "telvik/codec.hpp"
#include "telvik/hex.hpp"

namespace telvik::codec {

namespace {
constexpr std::string_view kLogTarget = "telvik::codec";
}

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

// One owned inner depacketizer per stream. The other codecs join this variant as they land.
struct Depacketizer::Inner {
    std::variant<h264::Depacketizer, h265::Depacketizer> value;
};

Depacketizer::Depacketizer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Depacketizer::Depacketizer(Depacketizer&&) noexcept = default;
Depacketizer& Depacketizer::operator=(Depacketizer&&) noexcept = default;
Depacketizer::~Depacketizer() = default;

std::expected<Depacketizer, std::string> Depacketizer::create(
    std::string_view media, std::string_view encoding_name, std::uint32_t clock_rate,
    std::optional<std::uint16_t> channels, std::optional<std::string_view> format_specific_params) {
    (void)channels;
    if (media == "video" && encoding_name == "h264") {
        auto d = h264::Depacketizer::create(clock_rate, format_specific_params);
        if (!d)
            return std::unexpected(std::move(d.error()));
        return Depacketizer(std::make_unique<Inner>(Inner{std::move(*d)}));
    }
    if (media == "video" && encoding_name == "h265") {
        auto d = h265::Depacketizer::create(clock_rate, format_specific_params);
        if (!d)
            return std::unexpected(std::move(d.error()));
        return Depacketizer(std::make_unique<Inner>(Inner{std::move(*d)}));
    }
    // JPEG, ONVIF metadata, AAC, G.723 and simple audio have no depacketizer yet; they
    // are reported like any other unknown encoding.
    std::string reason =
        fmt::format("no depacketizer for media/encoding_name {}/{}", media, encoding_name);
    LOG_INFO(kLogTarget, "{}", reason);
    return std::unexpected(std::move(reason));
}

Depacketizer::Kind Depacketizer::kind() const {
    return std::visit(
        [](const auto& d) -> Kind {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, h264::Depacketizer>)
                return Kind::H264;
            if constexpr (std::is_same_v<T, h265::Depacketizer>)
                return Kind::H265;
        },
        inner_->value);
}

std::expected<void, std::string> Depacketizer::push(rtp::InboundRtpPacket pkt) {
    return std::visit([&pkt](auto& d) { return d.push(pkt); }, inner_->value);
}

std::optional<PullResult> Depacketizer::pull() {
    return std::visit([](auto& d) -> std::optional<PullResult> { return d.pull(); }, inner_->value);
}

void Depacketizer::set_frame_format(FrameFormat format) {
    std::visit([format](auto& d) { d.set_frame_format(format); }, inner_->value);
}

std::optional<StreamParameters> Depacketizer::parameters() const {
    return std::visit(
        [](const auto& d) -> std::optional<StreamParameters> {
            if (const VideoParameters* v = d.parameters())
                return StreamParameters(*v);
            return std::nullopt;
        },
        inner_->value);
}

}  // namespace telvik::codec
