#include "telvik/rtsp/msg.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/error.hpp"
#include "telvik/mostly_ascii.hpp"

namespace telvik::rtsp::msg {

namespace {

constexpr std::uint8_t kToken = 1;
constexpr std::uint8_t kValue = 2;

constexpr std::array<std::uint8_t, 128> make_classes() {
    std::array<std::uint8_t, 128> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] |= kToken;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] |= kToken;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] |= kToken;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] |= kToken;
    t['\t'] |= kValue;
    for (int c = 0x20; c <= 0x7e; ++c)
        t[c] |= kValue;
    return t;
}
constexpr auto kClasses = make_classes();

constexpr std::uint8_t fold(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool visible(std::uint8_t c) {
    return c >= 0x21 && c <= 0x7e;
}

// The bytes of a rejected token, bounded so a peer can't make an error text huge.
void show_rejected(std::string& out, std::string_view bytes) {
    constexpr std::size_t kMax = 256;
    telvik::mostly_ascii::mostly_ascii(bytes.substr(0, kMax), true).fmt_debug(out);
    if (bytes.size() > kMax)
        fmt::format_to(std::back_inserter(out), "... ({} bytes)", bytes.size());
}

void debug_byte_list(std::string& out, std::string_view bytes) {
    out += '[';
    bool first = true;
    for (char c : bytes) {
        if (!first)
            out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{}",
                       static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    out += ']';
}

auto out_it(std::string& s) {
    return std::back_inserter(s);
}

}  // namespace

namespace detail {
bool is_token_char(std::uint8_t c) {
    return c < 128 && (kClasses[c] & kToken);
}
bool is_header_value_char(std::uint8_t c) {
    return c < 128 && (kClasses[c] & kValue);
}
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_token_char(static_cast<std::uint8_t>(c)))
            return false;
    return true;
}
bool is_header_value(std::string_view s) {
    if (s.empty())
        return false;
    if (!visible(static_cast<std::uint8_t>(s.front())) ||
        !visible(static_cast<std::uint8_t>(s.back())))
        return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i)
        if (!is_header_value_char(static_cast<std::uint8_t>(s[i])))
            return false;
    return true;
}
int compare_names(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = fold(static_cast<std::uint8_t>(a[i]));
        const auto y = fold(static_cast<std::uint8_t>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}
}  // namespace detail

void InvalidMethodError::fmt_display(std::string& out) const {
    out += "invalid RTSP method token ";
    show_rejected(out, bytes);
}
void InvalidMethodError::fmt_debug(std::string& out) const {
    out += "InvalidMethodError(";
    debug_byte_list(out, bytes);
    out += ')';
}
void InvalidHeaderNameError::fmt_display(std::string& out) const {
    out += "invalid RTSP header name token ";
    show_rejected(out, bytes);
}
void InvalidHeaderNameError::fmt_debug(std::string& out) const {
    out += "InvalidHeaderNameError(";
    debug_byte_list(out, bytes);
    out += ')';
}
void InvalidStatusCode::fmt_display(std::string& out) const {
    fmt::format_to(out_it(out), "status code {} outside the valid range 100..=599", code);
}
void InvalidStatusCode::fmt_debug(std::string& out) const {
    fmt::format_to(out_it(out), "InvalidStatusCode({})", code);
}

platform::Expected<Method, InvalidMethodError> Method::from_bytes(std::string bytes) {
    if (!detail::is_token(bytes))
        return std::unexpected(InvalidMethodError{std::move(bytes)});
    return Method(detail::Text::owned(std::move(bytes)));
}
void Method::fmt_debug(std::string& out, bool pretty) const {
    DebugTuple(out, pretty, "Method").field(as_str()).finish();
}

platform::Expected<HeaderName, InvalidHeaderNameError> HeaderName::from_bytes(std::string bytes) {
    if (!detail::is_token(bytes))
        return std::unexpected(InvalidHeaderNameError{std::move(bytes)});
    return HeaderName(detail::Text::owned(std::move(bytes)));
}
void HeaderName::fmt_debug(std::string& out, bool pretty) const {
    DebugTuple(out, pretty, "HeaderName").field(as_str()).finish();
}

platform::Expected<HeaderValue, InvalidHeaderValueError> HeaderValue::from_string(
    std::string text) {
    if (!detail::is_header_value(text))
        return std::unexpected(InvalidHeaderValueError{});
    return HeaderValue(std::move(text));
}

Headers::Headers(std::initializer_list<std::pair<HeaderName, HeaderValue>> pairs) {
    for (const auto& [n, v] : pairs)
        append(n, v);
}

const HeaderValue* Headers::get(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
}

void Headers::insert(HeaderName name, HeaderValue value) {
    auto it = map_.find(name);
    if (it != map_.end())
        it->second = std::move(value);
    else
        map_.emplace(std::move(name), std::move(value));
}

void Headers::append(HeaderName name, HeaderValue value) {
    auto it = map_.find(name);
    if (it != map_.end()) {
        it->second.text_ += ", ";
        it->second.text_ += value.text_;
    } else {
        map_.emplace(std::move(name), std::move(value));
    }
}

void Headers::fmt_debug(std::string& out, bool pretty) const {
    std::string map;
    DebugMap m(map, pretty);
    for (const auto& [n, v] : map_)
        m.entry(n, v);
    m.finish();
    DebugTuple(out, pretty, "Headers").raw_field(map).finish();
}

platform::Expected<StatusCode, InvalidStatusCode> StatusCode::make(std::uint16_t code) {
    if (code < 100 || code > 599)
        return std::unexpected(InvalidStatusCode{code});
    return StatusCode(code);
}
void StatusCode::fmt_display(std::string& out) const {
    fmt::format_to(out_it(out), "{}", code_);
}
void StatusCode::fmt_debug(std::string& out, bool pretty) const {
    DebugTuple(out, pretty, "StatusCode").field(code_).finish();
}

void Request::fmt_debug(std::string& out, bool pretty) const {
    std::optional<std::string_view> uri;
    if (request_uri)
        uri = request_uri->buffer();
    DebugStruct(out, pretty, "Request")
        .field("method", method)
        .field("request_uri", uri)
        .field("headers", headers)
        .finish();
}

void Response::fmt_debug(std::string& out, bool pretty) const {
    // Peer text: bounded in the debug form (it may go to a log line).
    std::string reason;
    debug_str(reason, std::string_view(reason_phrase).substr(0, kMaxDebugText));
    if (reason_phrase.size() > kMaxDebugText)
        fmt::format_to(out_it(reason), "... ({} bytes)", reason_phrase.size());
    DebugStruct(out, pretty, "Response")
        .field("status_code", status_code)
        .raw_field("reason_phrase", reason)
        .field("headers", headers)
        .finish();
}

const Method& OwnedMessage::method() const {
    if (const auto* r = as_request())
        return r->head.method;
    std::fputs("not a request\n", stderr);
    std::abort();
}

namespace {
void put(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}
void put_headers_and_body(std::vector<std::uint8_t>& out, const Headers& headers,
                          const platform::Bytes& body) {
    for (const auto& [n, v] : headers.entries()) {
        put(out, n.as_str());
        put(out, ": ");
        put(out, v.as_str());
        put(out, "\r\n");
    }
    put(out, "\r\n");
    out.insert(out.end(), body.begin(), body.end());
}
}  // namespace

void OwnedMessage::write(std::vector<std::uint8_t>& out) const {
    if (const auto* r = as_request()) {
        put(out, r->head.method.as_str());
        put(out, " ");
        put(out, r->head.request_uri ? std::string_view(r->head.request_uri->buffer()) : "*");
        put(out, " RTSP/1.0\r\n");
        put_headers_and_body(out, r->head.headers, r->body);
    } else if (const auto* s = as_response()) {
        put(out, fmt::format("RTSP/1.0 {:03} ", s->head.status_code.code()));
        put(out, s->head.reason_phrase);
        put(out, "\r\n");
        put_headers_and_body(out, s->head.headers, s->body);
    } else {
        const auto& d = std::get<DataMsg>(inner_);
        const auto len = d.body.size();
        out.push_back('$');
        out.push_back(d.channel_id);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), d.body.begin(), d.body.end());
    }
}

void debug_bytes(std::string& out, std::span<const std::uint8_t> bytes, std::size_t max) {
    out += "b\"";
    for (std::uint8_t b : bytes.first(std::min(bytes.size(), max))) {
        switch (b) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (b >= 0x20 && b <= 0x7e)
                    out += static_cast<char>(b);
                else
                    fmt::format_to(out_it(out), "\\x{:02x}", b);
        }
    }
    out += '"';
    if (bytes.size() > max)
        fmt::format_to(out_it(out), "... ({} bytes)", bytes.size());
}

void OwnedMessage::fmt_debug(std::string& out) const {
    if (const auto* r = as_request()) {
        out += "Request { head: ";
        r->head.fmt_debug(out);
        out += ", body: ";
        debug_bytes(out, r->body.span());
    } else if (const auto* s = as_response()) {
        out += "Response { head: ";
        s->head.fmt_debug(out);
        out += ", body: ";
        debug_bytes(out, s->body.span());
    } else {
        const auto& d = std::get<DataMsg>(inner_);
        fmt::format_to(out_it(out), "Data {{ channel_id: {}, body: ", d.channel_id);
        debug_bytes(out, d.body.span());
    }
    out += " }";
}

}  // namespace telvik::rtsp::msg
