#include "client/play.hpp"

#include <fmt/format.h>

#include <charconv>

#include "client/describe.hpp"
#include "client/sdp.hpp"
#include "client/session_parse.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text/ascii.hpp"
#include "telvik/format.hpp"

namespace telvik::client {

const char* initial_timestamp_policy_name(InitialTimestampPolicy p) {
    switch (p) {
        case InitialTimestampPolicy::Default:
            return "Default";
        case InitialTimestampPolicy::Require:
            return "Require";
        case InitialTimestampPolicy::Ignore:
            return "Ignore";
        case InitialTimestampPolicy::Permissive:
            return "Permissive";
    }
    return "?";
}

const char* initial_sequence_number_policy_name(InitialSequenceNumberPolicy p) {
    switch (p) {
        case InitialSequenceNumberPolicy::Default:
            return "Default";
        case InitialSequenceNumberPolicy::Respect:
            return "Respect";
        case InitialSequenceNumberPolicy::IgnoreSuspiciousValues:
            return "IgnoreSuspiciousValues";
    }
    return "?";
}

namespace {
constexpr const char* kClientTarget = "telvik::client";
constexpr const char* kParseTarget = "telvik::client::parse";

using platform::text::ascii::parse_decimal;
using platform::text::ascii::Plus;

std::string_view trim(std::string_view s) {
    return platform::text::ascii::trim(s, platform::text::ascii::kBlanksAndLineEnds);
}

std::string control_debug(const Stream& s) {
    if (!s.control)
        return "None";
    return "Some(" + parse::url_for_display(*s.control) + ")";
}
}  // namespace

namespace parse {

platform::Expected<void, std::string> parse_play(const rtsp::msg::Response& response,
                                                 Presentation& presentation) {
    const auto* header = response.headers.get("RTP-Info");
    if (!header)
        return {};
    const std::string_view value = header->as_str();
    std::string_view rest = value;
    bool more = true;
    while (more) {
        const auto comma = rest.find(',');
        const std::string_view entry = trim(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view{};

        std::string_view parts = entry;
        const auto semi = parts.find(';');
        const std::string_view first = parts.substr(0, semi);
        parts = semi == std::string_view::npos ? std::string_view{} : parts.substr(semi + 1);
        if (!first.starts_with("url="))
            return std::unexpected(std::string("RTP-Info missing stream URL"));
        auto url = join_control(presentation.base_url, first.substr(4));
        if (!url)
            return std::unexpected(std::move(url.error()));

        Stream* stream = nullptr;
        for (auto& s : presentation.streams) {
            if (s.control && s.control->buffer() == url->buffer()) {
                stream = &s;
                break;
            }
        }
        if (!stream) {
            LOG_WARN(kParseTarget, "RTP-Info contains unknown stream {}", url_for_display(*url));
            continue;
        }
        auto* init = std::get_if<StreamStateInit>(&stream->state);
        if (!init) {
            LOG_DEBUG(kParseTarget, "PLAY response described stream {} in Uninit state",
                      url_for_display(*stream->control));
            continue;
        }
        bool more_params = !parts.empty() || semi != std::string_view::npos;
        while (more_params) {
            const auto s2 = parts.find(';');
            const std::string_view param = parts.substr(0, s2);
            more_params = s2 != std::string_view::npos;
            parts = more_params ? parts.substr(s2 + 1) : std::string_view{};
            if (param.empty())
                continue;
            const auto eq = param.find('=');
            if (eq == std::string_view::npos)
                return std::unexpected(std::string("RTP-Info param has no ="));
            const std::string_view name = param.substr(0, eq);
            const std::string_view v = param.substr(eq + 1);
            if (name == "seq") {
                const auto seq = parse_decimal<std::uint16_t>(v, Plus::allowed);
                if (!seq)
                    return std::unexpected(
                        fmt::format("bad seq {}", debug_str(bounded_text(v, 64))));
                init->initial_seq = *seq;
            } else if (name == "ssrc") {
                const auto ssrc = parse_ssrc(trim(v));
                if (!ssrc)
                    return std::unexpected(fmt::format("Unparseable ssrc {}", bounded_text(v, 64)));
                init->ssrc = *ssrc;
            } else if (name == "rtptime") {
                const auto t = parse_decimal<std::uint32_t>(v, Plus::allowed);
                if (!t)
                    LOG_WARN(kParseTarget, "Unparseable rtptime in RTP-Info header {}",
                             debug_str(bounded_text(value)));
                else
                    init->initial_rtptime = *t;
            }
        }
    }
    return {};
}

}  // namespace parse

platform::Expected<void, std::string> start_streams(Presentation& presentation,
                                                    const PlaySettings& settings) {
    std::size_t n = 0;
    bool all_have_rtptime = true;
    for (const auto& s : presentation.streams) {
        if (const auto* init = std::get_if<StreamStateInit>(&s.state)) {
            ++n;
            all_have_rtptime &= init->initial_rtptime.has_value();
        }
    }

    // Build every new state first so that a failure leaves the streams as they were.
    std::vector<std::optional<StreamStatePlaying>> playing(presentation.streams.size());
    for (std::size_t i = 0; i < presentation.streams.size(); ++i) {
        const Stream& s = presentation.streams[i];
        const auto* init = std::get_if<StreamStateInit>(&s.state);
        if (!init)
            continue;
        std::optional<std::uint32_t> start;
        switch (settings.initial_timestamp_policy) {
            case InitialTimestampPolicy::Default:
            case InitialTimestampPolicy::Require:
                if (n >= 2) {
                    if (!init->initial_rtptime)
                        return std::unexpected(fmt::format(
                            "Expected rtptime on PLAY with mode {}, missing on stream {} ({}). "
                            "Consider setting initial timestamp mode permissive.",
                            initial_timestamp_policy_name(settings.initial_timestamp_policy), i,
                            control_debug(s)));
                    start = init->initial_rtptime;
                }
                break;
            case InitialTimestampPolicy::Ignore:
                break;
            case InitialTimestampPolicy::Permissive:
                if (n >= 2 && all_have_rtptime)
                    start = init->initial_rtptime;
                break;
        }

        std::optional<std::uint16_t> expected_seq;
        if (!init->initial_seq) {
            LOG_DEBUG(kClientTarget, "no PLAY seq on stream {}", i);
        } else if (settings.initial_seq_policy == InitialSequenceNumberPolicy::Respect ||
                   *init->initial_seq >= 2) {
            expected_seq = init->initial_seq;
            LOG_DEBUG(kClientTarget, "setting PLAY seq={} on stream {}", *init->initial_seq, i);
        } else {
            LOG_INFO(kClientTarget, "ignoring PLAY seq={} on stream {} due to policy {}",
                     *init->initial_seq, i,
                     initial_sequence_number_policy_name(settings.initial_seq_policy));
        }

        auto timeline =
            timeline::Timeline::make(start, s.clock_rate, settings.max_forward_jump_secs);
        if (!timeline)
            return std::unexpected(std::move(timeline.error()));
        playing[i] = StreamStatePlaying{
            .timeline = *timeline,
            .rtp_handler = rtp::InorderParser(init->ssrc, expected_seq, settings.rtcp_ssrc_policy),
            .ctx = init->ctx,
            .udp_sockets = init->udp_sockets,
        };
    }
    for (std::size_t i = 0; i < playing.size(); ++i)
        if (playing[i])
            presentation.streams[i].state = std::move(*playing[i]);
    return {};
}

}  // namespace telvik::client
