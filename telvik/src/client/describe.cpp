#include "client/describe.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "client/sdp.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "telvik/format.hpp"

namespace telvik::client::parse {

namespace {
constexpr const char* kTarget = "telvik::client::parse";
// Raw SDP shown in errors and warnings: bounded, line breaks escaped, so a peer's body can
// neither flood the log nor forge lines of its own.
constexpr std::size_t kMaxSdpText = 2048;
}  // namespace

std::string url_for_display(const boost::urls::url_view& url) {
    if (url.has_authority()) {
        if (!url.has_userinfo())
            return std::string(url.buffer());
        boost::urls::url copy(url);
        copy.remove_userinfo();
        return std::string(copy.buffer());
    }
    // Without a "//" authority ("cam:user:pw@host/x", "rtsp:/u:pw@host") the text still may be
    // a URL whose "//" was left out: everything before the path's last '@' is taken as userinfo.
    const std::string_view path = url.encoded_path();
    const std::size_t at = path.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url.buffer());
    std::string out;
    if (url.has_scheme()) {
        out += url.scheme();
        out += ':';
    }
    out += path.substr(at + 1);
    if (url.has_query()) {
        out += '?';
        out += url.encoded_query();
    }
    if (url.has_fragment()) {
        out += '#';
        out += url.encoded_fragment();
    }
    return out;
}

platform::Expected<Presentation, std::string> parse_describe(boost::urls::url request_url,
                                                             const rtsp::msg::Response& response,
                                                             const platform::Bytes& body) {
    const std::string url_text = url_for_display(request_url);
    if (const auto* ct = response.headers.get("Content-Type")) {
        if (ct->as_str() != "application/sdp")
            return std::unexpected(
                fmt::format("DESCRIBE response at {} has unexpected content type {}", url_text,
                            bounded_text(ct->as_str())));
    } else {
        LOG_WARN(kTarget, "DESCRIBE response at {} has no content type; trying sdp anyway",
                 url_text);
    }

    auto sdp = sdp::parse(body.span());
    if (!sdp)
        return std::unexpected(fmt::format("Unable to parse SDP: {}\n\n{}", sdp.error(),
                                           bounded_text(body.as_text(), kMaxSdpText)));

    boost::urls::url base_url;
    const rtsp::msg::HeaderValue* base_header = nullptr;
    const char* base_name = nullptr;
    if ((base_header = response.headers.get("Content-Base")))
        base_name = "Content-Base";
    else if ((base_header = response.headers.get("Content-Location")))
        base_name = "Content-Location";
    if (base_header) {
        auto r = boost::urls::parse_absolute_uri(base_header->as_str());
        if (!r)
            return std::unexpected(fmt::format("bad {} {}: {}", base_name,
                                               debug_str(bounded_text(base_header->as_str())),
                                               r.error().message()));
        base_url = boost::urls::url(*r);
    } else {
        base_url = request_url;
    }

    std::optional<Tool> tool;
    std::optional<boost::urls::url> control;
    for (const auto& a : sdp->attributes) {
        if (a.name == "tool") {
            tool = a.value ? std::optional<Tool>(Tool(*a.value)) : std::nullopt;
        } else if (a.name == "control") {
            if (!a.value) {
                control.reset();
                continue;
            }
            auto j = join_control(base_url, *a.value);
            if (!j)
                return std::unexpected(std::move(j.error()));
            control = std::move(*j);
        }
    }

    std::vector<Stream> streams;
    streams.reserve(sdp->media.size());
    for (std::size_t i = 0; i < sdp->media.size(); ++i) {
        auto s = parse_media(base_url, sdp->media[i]);
        if (!s) {
            LOG_WARN(kTarget, "Ignoring unparseable stream {}: {}\n\nraw SDP: {}", i, s.error(),
                     bounded_text(body.as_text(), kMaxSdpText));
            continue;
        }
        streams.push_back(std::move(*s));
    }
    if (streams.empty())
        return std::unexpected(
            fmt::format("No parseable streams (and {} unparseable streams)", sdp->media.size()));

    Presentation p{
        .streams = std::move(streams),
        .base_url = std::move(base_url),
        .control = control ? std::move(*control) : std::move(request_url),
        .tool = std::move(tool),
    };
    return p;
}

}  // namespace telvik::client::parse
