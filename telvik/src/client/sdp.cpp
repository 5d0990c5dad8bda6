#include "client/sdp.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <charconv>
#include <iterator>
#include <limits>

#include "client/describe.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text/ascii.hpp"
#include "telvik/format.hpp"

namespace telvik::client {
namespace ascii = platform::text::ascii;
}

namespace telvik::client::sdp {

namespace {

std::string_view trim_cr(std::string_view line) {
    return ascii::trim_end(line, ascii::kCarriageReturn);
}

// Splits off the next word (separated by spaces); empty when none is left.
std::string_view next_word(std::string_view& rest) {
    return ascii::next_token(rest, ascii::kBlank);
}
}  // namespace

platform::Expected<SessionDescription, std::string> parse(std::span<const std::uint8_t> body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    SessionDescription sd;
    bool seen_version = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim_cr(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        if (line.empty())
            continue;
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return std::unexpected(fmt::format("line {}: expected <type>=<value>, got {}", line_no,
                                               bounded_text(line, 64)));
        const char type = line[0];
        const std::string_view value = line.substr(2);
        if (!seen_version) {
            if (type != 'v')
                return std::unexpected(
                    fmt::format("line {}: expected v= line first, got {}= line", line_no, type));
            seen_version = true;
            continue;
        }
        if (type == 'm') {
            std::string_view rest = value;
            Media m;
            m.media = std::string(next_word(rest));
            m.port = std::string(next_word(rest));
            m.proto = std::string(next_word(rest));
            if (m.proto.empty())
                return std::unexpected(
                    fmt::format("line {}: m= line needs media, port and proto", line_no));
            const auto f = rest.find_first_not_of(' ');
            m.fmt = f == std::string_view::npos ? std::string{} : std::string(rest.substr(f));
            sd.media.push_back(std::move(m));
        } else if (type == 'a') {
            Attribute a;
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) {
                a.name = std::string(value);
            } else {
                a.name = std::string(value.substr(0, colon));
                a.value = std::string(value.substr(colon + 1));
            }
            if (a.name.empty())
                return std::unexpected(fmt::format("line {}: attribute without a name", line_no));
            (sd.media.empty() ? sd.attributes : sd.media.back().attributes).push_back(std::move(a));
        }
    }
    if (!seen_version)
        return std::unexpected(std::string("empty session description"));
    return sd;
}

}  // namespace telvik::client::sdp

namespace telvik::client::parse {

namespace {
constexpr const char* kTarget = "telvik::client::parse";

// An optional single "+", then digits only, within T's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    return ascii::parse_decimal<T>(s, ascii::Plus::allowed);
}
}  // namespace

void StaticPayloadType::fmt_debug(std::string& out, bool pretty) const {
    DebugStruct(out, pretty, "StaticPayloadType")
        .field("encoding", encoding)
        .field("media", media)
        .field("clock_rate", clock_rate)
        .field("channels", channels)
        .finish();
}

namespace {
constexpr StaticPayloadType pt(const char* enc, const char* media, std::uint32_t rate,
                               std::optional<std::uint16_t> ch) {
    return StaticPayloadType{enc, media, rate, ch};
}
constexpr std::optional<std::uint16_t> kNone = std::nullopt;
}  // namespace

const std::array<std::optional<StaticPayloadType>, 35> STATIC_PAYLOAD_TYPES = {
    pt("pcmu", "audio", 8000, 1),       // 0
    std::nullopt,                       // 1
    std::nullopt,                       // 2
    pt("gsm", "audio", 8000, 1),        // 3
    pt("g723", "audio", 8000, 1),       // 4
    pt("dvi4", "audio", 8000, 1),       // 5
    pt("dvi4", "audio", 16000, 1),      // 6
    pt("lpc", "audio", 8000, 1),        // 7
    pt("pcma", "audio", 8000, 1),       // 8
    pt("g722", "audio", 8000, 1),       // 9: the RTP clock, not the sampling rate
    pt("l16", "audio", 44100, 2),       // 10
    pt("l16", "audio", 44100, 1),       // 11
    pt("qcelp", "audio", 8000, 1),      // 12
    pt("cn", "audio", 8000, 1),         // 13
    pt("mpa", "audio", 90000, kNone),   // 14
    pt("g728", "audio", 8000, 1),       // 15
    pt("dvi4", "audio", 11025, 1),      // 16
    pt("dvi4", "audio", 22050, 1),      // 17
    pt("g729", "audio", 8000, 1),       // 18
    std::nullopt,                       // 19
    std::nullopt,                       // 20
    std::nullopt,                       // 21
    std::nullopt,                       // 22
    std::nullopt,                       // 23
    std::nullopt,                       // 24
    pt("celb", "video", 90000, kNone),  // 25
    pt("jpeg", "video", 90000, kNone),  // 26
    std::nullopt,                       // 27
    pt("nv", "video", 90000, kNone),    // 28
    std::nullopt,                       // 29
    std::nullopt,                       // 30
    pt("h261", "video", 90000, kNone),  // 31
    pt("mpv", "video", 90000, kNone),   // 32
    pt("mp2t", "video", 90000, kNone),  // 33
    pt("h263", "video", 90000, kNone),  // 34
};

platform::Expected<boost::urls::url, std::string> join_control(const boost::urls::url_view& base,
                                                               std::string_view control) {
    if (control == "*")
        return boost::urls::url(base);
    if (auto abs = boost::urls::parse_absolute_uri(control))
        return boost::urls::url(*abs);
    std::string joined(base.buffer());
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += control;
    auto r = boost::urls::parse_absolute_uri(joined);
    if (!r)
        return std::unexpected(fmt::format("unable to join base url {} with control url {}: {}",
                                           url_for_display(base), debug_str(bounded_text(control)),
                                           r.error().message()));
    return boost::urls::url(*r);
}

platform::Expected<Stream, std::string> parse_media(const boost::urls::url_view& base,
                                                    const sdp::Media& m) {
    const std::string_view proto = m.proto;
    if (!(proto.starts_with("RTP/") || proto.find("/RTP/") != std::string_view::npos ||
          proto.find("MP2T/") != std::string_view::npos))
        return std::unexpected(std::string("Expected RTP-based proto"));

    std::string_view fmt_list = m.fmt;
    const std::string_view pt_token = ascii::next_token(fmt_list, ascii::kSdpSpace);
    if (pt_token.empty())
        return std::unexpected(std::string("media description has no RTP payload type"));
    const auto pt_num = parse_decimal<std::uint8_t>(pt_token);
    if (!pt_num)
        return std::unexpected(
            fmt::format("invalid RTP payload type {}", debug_str(bounded_text(pt_token, 64))));
    if (*pt_num >= 128)
        return std::unexpected(fmt::format("invalid RTP payload type {}", *pt_num));

    std::optional<std::string_view> rtpmap;
    std::optional<std::string_view> fmtp;
    std::optional<boost::urls::url> control;
    std::optional<float> framerate;
    for (const auto& a : m.attributes) {
        if (a.name == "rtpmap") {
            if (!a.value)
                return std::unexpected(std::string("rtpmap attribute with no value"));
            std::string_view v = *a.value;
            while (!v.empty() && v.back() == ' ')
                v.remove_suffix(1);
            const auto sp = v.find(' ');
            if (sp == std::string_view::npos)
                return std::unexpected(std::string("invalid rtmap attribute"));
            if (v.substr(0, sp) == pt_token)
                rtpmap = v.substr(sp + 1);
        } else if (a.name == "fmtp") {
            if (!a.value)
                return std::unexpected(std::string("fmtp attribute with no value"));
            std::string_view v = *a.value;
            const auto sp = v.find(' ');
            if (sp == std::string_view::npos) {
                LOG_WARN(kTarget, "ignoring invalid fmtp attribute value {}",
                         debug_str(bounded_text(v)));
                continue;
            }
            if (v.substr(0, sp) == pt_token)
                fmtp = v.substr(sp + 1);
        } else if (a.name == "control") {
            if (!a.value) {
                control.reset();
                continue;
            }
            auto j = join_control(base, *a.value);
            if (!j)
                return std::unexpected(std::move(j.error()));
            control = std::move(*j);
        } else if (a.name == "framerate") {
            if (!a.value)
                continue;
            float f = 0;
            const auto* end = a.value->data() + a.value->size();
            auto [p, ec] = std::from_chars(a.value->data(), end, f);
            if (ec == std::errc() && p == end && !a.value->empty())
                framerate = f;
        }
    }

    std::string encoding;
    std::uint32_t clock_rate = 0;
    std::optional<std::uint16_t> channels;
    if (rtpmap) {
        const auto slash = rtpmap->find('/');
        if (slash == std::string_view::npos)
            return std::unexpected(std::string("invalid rtpmap attribute"));
        encoding = std::string(rtpmap->substr(0, slash));
        std::string_view rest = rtpmap->substr(slash + 1);
        const auto slash2 = rest.find('/');
        const auto rate = parse_decimal<std::uint32_t>(rest.substr(0, slash2));
        if (!rate)
            return std::unexpected(std::string("bad clockrate in rtpmap"));
        clock_rate = *rate;
        if (slash2 != std::string_view::npos) {
            const std::string_view ch_text = rest.substr(slash2 + 1);
            const auto ch = parse_decimal<std::uint16_t>(ch_text);
            if (!ch || *ch == 0)
                return std::unexpected(fmt::format("Invalid channels specification {}",
                                                   debug_str(bounded_text(ch_text, 64))));
            channels = *ch;
        }
    } else {
        const std::optional<StaticPayloadType>* entry =
            *pt_num < STATIC_PAYLOAD_TYPES.size() ? &STATIC_PAYLOAD_TYPES[*pt_num] : nullptr;
        if (!entry || !*entry)
            return std::unexpected(fmt::format(
                "Expected rtpmap parameter or assigned static payload type (got {})", *pt_num));
        if (m.media != (*entry)->media) {
            return std::unexpected(
                fmt::format("SDP media type {} must match RTP payload type {:#?}",
                            bounded_text(m.media, 64), **entry));
        }
        encoding = (*entry)->encoding;
        clock_rate = (*entry)->clock_rate;
        channels = (*entry)->channels;
    }
    for (auto& c : encoding)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');

    auto dep = codec::Depacketizer::create(m.media, encoding, clock_rate, channels, fmtp);
    std::variant<codec::Depacketizer, std::string> depacketizer =
        dep ? std::variant<codec::Depacketizer, std::string>(std::move(*dep))
            : std::variant<codec::Depacketizer, std::string>(std::move(dep.error()));
    return Stream{
        .media = m.media,
        .encoding_name = std::move(encoding),
        .rtp_payload_type = *pt_num,
        .clock_rate = clock_rate,
        .channels = channels,
        .framerate = framerate,
        .control = std::move(control),
        .depacketizer = std::move(depacketizer),
        .state = StreamStateUninit{},
    };
}

}  // namespace telvik::client::parse
