// Fuzz target for the DESCRIBE response path: the SDP parser, media descriptions, control URL
// joining and the depacketizers built from them (H.264 parameter sets from
// sprop-parameter-sets). The first input byte picks the response headers (content type,
// Content-Base, Content-Location), the rest is the body. Whatever the body, the outcome is a
// value: a presentation whose streams hold what the SDP said, or a bounded reason text whose
// only line breaks are its own. sdp_fuzz_check names the first property that does not hold
// (empty when all do). Built with libFuzzer by `scripts/fuzz sdp` (which defines
// TELVIK_LIBFUZZER; a broken property aborts there); the unit suite replays sdp_corpus/ and a
// fixed-seed mutation stream.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/describe.hpp"
#include "client/sdp.hpp"
#include "platform/log.hpp"
#include "telvik/codec.hpp"

namespace telvik_fuzz {

namespace {

namespace msg = telvik::rtsp::msg;

// Reason texts carry peer text only bounded and escaped.
constexpr std::size_t kMaxReason = 64 * 1024;

msg::Response response_for(std::uint8_t selector) {
    msg::Response r{*msg::StatusCode::make(200), "OK", {}};
    const auto value = [](const char* v) { return *msg::HeaderValue::from_str(v); };
    switch (selector & 3) {
        case 0:
            r.headers.insert(msg::names::CONTENT_TYPE, value("application/sdp"));
            break;
        case 1:
            r.headers.insert(msg::names::CONTENT_TYPE, value("application/sdp"));
            r.headers.insert(msg::names::CONTENT_BASE, value("rtsp://192.0.2.7:8554/media/"));
            break;
        case 2:
            r.headers.insert(msg::names::CONTENT_TYPE, value("application/sdp"));
            r.headers.insert(msg::names::CONTENT_LOCATION, value("rtsp://cam/a?q=1"));
            break;
        default:
            break;  // no content type: parsed all the same
    }
    return r;
}

}  // namespace

std::string sdp_fuzz_check(const std::uint8_t* data, std::size_t size, bool* parsed) {
    if (size == 0)
        return {};
    const std::span<const std::uint8_t> body_bytes(data + 1, size - 1);
    const auto body = platform::Bytes::copy_from(body_bytes);

    auto sdp = telvik::client::sdp::parse(body_bytes);
    if (sdp) {
        for (const auto& m : sdp->media)
            if (m.media.size() + m.proto.size() + m.fmt.size() > body.size())
                return "media description larger than the body";
    } else if (sdp.error().size() >= 1024) {
        return "SDP error text unbounded";
    }

    const auto url = boost::urls::url(*boost::urls::parse_uri("rtsp://127.0.0.1:554/stream"));
    auto p = telvik::client::parse::parse_describe(url, response_for(data[0]), body);
    if (!p) {
        if (p.error().size() > kMaxReason)
            return "reason text unbounded";
        if (std::count(p.error().begin(), p.error().end(), '\n') > 2)
            return "peer text broke lines into the reason";
        return {};
    }
    if (parsed)
        *parsed = true;
    // Every stream comes from a media description that parsed.
    if (!sdp.has_value())
        return "presentation from a body the SDP parser refused";
    if (p->streams.empty() || p->streams.size() > sdp->media.size())
        return "stream count outside 1..media descriptions";
    for (const auto& s : p->streams) {
        if (s.rtp_payload_type >= 128)
            return "payload type above 127";
        if (std::any_of(s.encoding_name.begin(), s.encoding_name.end(),
                        [](char c) { return c >= 'A' && c <= 'Z'; }))
            return "encoding name not lower case";
        if (s.channels && *s.channels == 0)
            return "zero channels";
        if (const auto* why = s.depacketizer_error(); why && why->size() > kMaxReason)
            return "depacketizer reason unbounded";
        if (const auto params = s.parameters()) {
            if (const auto* v = params->video(); v && v->extra_data.size() > body.size() + 64)
                return "decoder configuration larger than the body";
        }
    }
    return {};
}

}  // namespace telvik_fuzz

#ifdef TELVIK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // Log formatting runs (at trace, into nothing) so that its paths are fuzzed too.
        platform::log::init("trace", "never");
        platform::log::set_sink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (!telvik_fuzz::sdp_fuzz_check(data, size, nullptr).empty())
        std::abort();
    return 0;
}
#endif
