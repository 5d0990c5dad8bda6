#include "client/session_parse.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/error.hpp"
#include "platform/text/ascii.hpp"
#include "telvik/format.hpp"

namespace telvik::client::parse {

namespace {

std::string_view trim_ascii(std::string_view s) {
    return platform::text::ascii::trim(s, platform::text::ascii::kCSpace);
}

}  // namespace

std::optional<std::uint32_t> parse_ssrc(std::string_view s) {
    // Leading zeros are taken, but not without end.
    if ((s.starts_with('+') ? s.size() - 1 : s.size()) > 8 + 64)
        return std::nullopt;
    return platform::text::ascii::parse_hex<std::uint32_t>(s, platform::text::ascii::Plus::allowed);
}

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    return platform::text::ascii::parse_decimal<T>(s, platform::text::ascii::Plus::allowed);
}
template std::optional<std::uint8_t> parse_decimal<std::uint8_t>(std::string_view);
template std::optional<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template std::optional<std::uint32_t> parse_decimal<std::uint32_t>(std::string_view);

std::optional<std::uint32_t> get_cseq(const rtsp::msg::Response& response) {
    const auto* v = response.headers.get("CSeq");
    if (!v)
        return std::nullopt;
    std::string_view digits = v->as_str();
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.size() > 10)
        return std::nullopt;
    return parse_decimal<std::uint32_t>(v->as_str());
}

platform::Expected<SetupReply, std::string> parse_setup(const rtsp::msg::Response& response) {
    SetupReply r;
    const auto* session = response.headers.get("Session");
    if (!session)
        return std::unexpected(std::string("Missing Session header"));
    const std::string_view sv = session->as_str();
    if (const auto semi = sv.find(';'); semi == std::string_view::npos) {
        r.session_id = std::string(sv);
    } else {
        r.session_id = std::string(sv.substr(0, semi));
        const std::string_view rest = trim_ascii(sv.substr(semi + 1));
        constexpr std::string_view kTimeout = "timeout=";
        if (!rest.starts_with(kTimeout))
            return std::unexpected(fmt::format("Unparseable Session header {}", debug_str(sv)));
        const std::string_view t = rest.substr(kTimeout.size());
        const auto timeout = parse_decimal<std::uint32_t>(t);
        if (!timeout)
            return std::unexpected(fmt::format("Unparseable timeout {}", t));
        if (*timeout == 0)
            return std::unexpected(
                fmt::format("Invalid timeout=0 in Session header {}", debug_str(sv)));
        r.timeout_sec = *timeout;
    }

    const auto* transport = response.headers.get("Transport");
    if (!transport)
        return std::unexpected(std::string("Missing Transport header"));
    const std::string_view tv = transport->as_str();
    std::size_t pos = 0;
    while (pos <= tv.size()) {
        const auto end = std::min(tv.find(';', pos), tv.size());
        const std::string_view part = tv.substr(pos, end - pos);
        pos = end + 1;
        if (part.size() < 5)
            continue;
        if (part.starts_with("ssrc=")) {
            const auto t = trim_ascii(part.substr(5));
            const auto v = parse_ssrc(t);
            if (!v)
                return std::unexpected(fmt::format("Unparseable ssrc {}", t));
            r.ssrc = *v;
        } else if (part.starts_with("interleaved=")) {
            const auto rest = part.substr(12);
            const auto dash = rest.find('-');
            const auto first_s = rest.substr(0, dash);
            const auto first = parse_decimal<std::uint8_t>(first_s);
            if (!first)
                return std::unexpected(fmt::format("bad channel number {}", first_s));
            if (dash != std::string_view::npos) {
                const auto second_s = rest.substr(dash + 1);
                const auto second = parse_decimal<std::uint8_t>(second_s);
                if (!second)
                    return std::unexpected(fmt::format("bad second channel number {}", second_s));
                if (*first == 255 || *second != *first + 1)
                    return std::unexpected(
                        fmt::format("Expected adjacent channels; got {}-{}", *first, *second));
            }
            r.channel_id = *first;
        } else if (part.starts_with("source=")) {
            const auto rest = part.substr(7);
            boost::system::error_code ec;
            const auto addr = boost::asio::ip::make_address(std::string(rest), ec);
            if (ec)
                return std::unexpected(
                    fmt::format("Transport header has unparseable source {}", debug_str(rest)));
            r.source = addr;
        } else if (part.starts_with("server_port=")) {
            const auto rest = part.substr(12);
            const auto dash = rest.find('-');
            const auto bad = [&] {
                return std::unexpected(
                    fmt::format("Transport header {} has bad server_port", debug_str(tv)));
            };
            if (dash == std::string_view::npos)
                return bad();
            const auto a = parse_decimal<std::uint16_t>(rest.substr(0, dash));
            const auto b = parse_decimal<std::uint16_t>(rest.substr(dash + 1));
            if (!a || !b || *a == 65535 || *b != *a + 1)
                return bad();
            r.server_port = *a;
        }
    }
    return r;
}

OptionsReply parse_options(const rtsp::msg::Response& response) {
    OptionsReply r;
    const auto* pub = response.headers.get("Public");
    if (!pub)
        return r;
    const std::string_view v = pub->as_str();
    std::size_t pos = 0;
    while (pos <= v.size()) {
        const auto end = std::min(v.find(',', pos), v.size());
        const auto piece = trim_ascii(v.substr(pos, end - pos));
        pos = end + 1;
        if (piece == "SET_PARAMETER")
            r.set_parameter = true;
        else if (piece == "GET_PARAMETER")
            r.get_parameter = true;
    }
    return r;
}

}  // namespace telvik::client::parse
