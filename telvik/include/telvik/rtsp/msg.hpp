#pragma once
// RTSP/1.0 message values: methods, header names and values, the header map, status codes,
// requests, responses and interleaved data frames, and their wire form.
// Tokens and values are validated when built, so every value can be written back unchanged.
#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/format.hpp"

namespace telvik::rtsp::msg {

namespace detail {
// Text held either as a built-in constant (no allocation) or as owned text.
class Text {
  public:
    constexpr Text() = default;
    static constexpr Text constant(std::string_view s) {
        Text t;
        t.static_ = s.data();
        t.len_ = s.size();
        return t;
    }
    static Text owned(std::string s) {
        Text t;
        t.owned_ = std::move(s);
        return t;
    }
    std::string_view view() const {
        return static_ ? std::string_view(static_, len_) : std::string_view(owned_);
    }

  private:
    const char* static_ = nullptr;
    std::size_t len_ = 0;
    std::string owned_;
};

bool is_token_char(std::uint8_t c);
bool is_header_value_char(std::uint8_t c);
bool is_token(std::string_view s);
bool is_header_value(std::string_view s);
// Case-insensitive order of header names (only A-Z are folded).
int compare_names(std::string_view a, std::string_view b);
}  // namespace detail

struct InvalidMethodError {
    std::string bytes;
    void fmt_display(std::string& out) const;  // invalid RTSP method token "..."
    void fmt_debug(std::string& out) const;    // InvalidMethodError([..bytes..])
};
struct InvalidHeaderNameError {
    std::string bytes;
    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;
};
struct InvalidHeaderValueError {
    void fmt_display(std::string& out) const { out += "invalid RTSP header value"; }
    void fmt_debug(std::string& out) const { out += "InvalidHeaderValueError"; }
};
struct InvalidStatusCode {
    std::uint16_t code;
    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;
};

class Method {
  public:
    // A built-in constant; the text must be a valid token (checked by the tests of callers).
    static constexpr Method constant(std::string_view s) {
        return Method(detail::Text::constant(s));
    }
    static platform::Expected<Method, InvalidMethodError> from_bytes(std::string bytes);

    std::string_view as_str() const { return text_.view(); }
    void fmt_display(std::string& out) const { out += as_str(); }
    void fmt_debug(std::string& out, bool pretty = false) const;  // Method("DESCRIBE")
    friend bool operator==(const Method& a, const Method& b) { return a.as_str() == b.as_str(); }

  private:
    constexpr explicit Method(detail::Text t) : text_(std::move(t)) {}
    detail::Text text_;
};

namespace methods {
inline const Method DESCRIBE = Method::constant("DESCRIBE");
inline const Method SETUP = Method::constant("SETUP");
inline const Method PLAY = Method::constant("PLAY");
inline const Method TEARDOWN = Method::constant("TEARDOWN");
inline const Method OPTIONS = Method::constant("OPTIONS");
inline const Method SET_PARAMETER = Method::constant("SET_PARAMETER");
inline const Method GET_PARAMETER = Method::constant("GET_PARAMETER");
}  // namespace methods

class HeaderName {
  public:
    static constexpr HeaderName constant(std::string_view s) {
        return HeaderName(detail::Text::constant(s));
    }
    static platform::Expected<HeaderName, InvalidHeaderNameError> from_bytes(std::string bytes);

    std::string_view as_str() const { return text_.view(); }
    void fmt_display(std::string& out) const { out += as_str(); }
    void fmt_debug(std::string& out, bool pretty = false) const;  // HeaderName("CSeq")
    // Equality ignores ASCII letter case.
    friend bool operator==(const HeaderName& a, const HeaderName& b) {
        return detail::compare_names(a.as_str(), b.as_str()) == 0;
    }

  private:
    constexpr explicit HeaderName(detail::Text t) : text_(std::move(t)) {}
    detail::Text text_;
};

namespace names {
inline const HeaderName ACCEPT = HeaderName::constant("Accept");
inline const HeaderName AUTHORIZATION = HeaderName::constant("Authorization");
inline const HeaderName CONTENT_BASE = HeaderName::constant("Content-Base");
inline const HeaderName CONTENT_LENGTH = HeaderName::constant("Content-Length");
inline const HeaderName CONTENT_LOCATION = HeaderName::constant("Content-Location");
inline const HeaderName CONTENT_TYPE = HeaderName::constant("Content-Type");
inline const HeaderName CSEQ = HeaderName::constant("CSeq");
inline const HeaderName PUBLIC = HeaderName::constant("Public");
inline const HeaderName RANGE = HeaderName::constant("Range");
inline const HeaderName REQUIRE = HeaderName::constant("Require");
inline const HeaderName RTP_INFO = HeaderName::constant("RTP-Info");
inline const HeaderName SERVER = HeaderName::constant("Server");
inline const HeaderName SESSION = HeaderName::constant("Session");
inline const HeaderName TRANSPORT = HeaderName::constant("Transport");
inline const HeaderName USER_AGENT = HeaderName::constant("User-Agent");
inline const HeaderName WWW_AUTHENTICATE = HeaderName::constant("WWW-Authenticate");
}  // namespace names

// Never empty; first and last byte visible (0x21..0x7E), tabs and blanks allowed inside.
class HeaderValue {
  public:
    static platform::Expected<HeaderValue, InvalidHeaderValueError> from_string(std::string text);
    static platform::Expected<HeaderValue, InvalidHeaderValueError> from_str(
        std::string_view text) {
        return from_string(std::string(text));
    }

    const std::string& as_str() const { return text_; }
    void fmt_display(std::string& out) const { out += text_; }
    void fmt_debug(std::string& out) const { debug_str(out, text_); }
    friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

  private:
    friend class Headers;
    explicit HeaderValue(std::string t) : text_(std::move(t)) {}
    std::string text_;
};

// Header map: one entry per name (ignoring ASCII case), kept sorted by name.
class Headers {
  public:
    struct NameLess {
        using is_transparent = void;
        bool operator()(const HeaderName& a, const HeaderName& b) const {
            return detail::compare_names(a.as_str(), b.as_str()) < 0;
        }
        bool operator()(const HeaderName& a, std::string_view b) const {
            return detail::compare_names(a.as_str(), b) < 0;
        }
        bool operator()(std::string_view a, const HeaderName& b) const {
            return detail::compare_names(a, b.as_str()) < 0;
        }
    };
    using Map = std::map<HeaderName, HeaderValue, NameLess>;

    Headers() = default;
    // An empty map, then `append` of each pair in order.
    Headers(std::initializer_list<std::pair<HeaderName, HeaderValue>> pairs);

    const HeaderValue* get(std::string_view name) const;
    // Replaces the value of an existing entry (whose name keeps its first spelling).
    void insert(HeaderName name, HeaderValue value);
    // Joins with ", " onto an existing entry's value.
    void append(HeaderName name, HeaderValue value);

    const Map& entries() const { return map_; }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    // Headers({HeaderName("CSeq"): "1", ...})
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }

  private:
    Map map_;
};

class StatusCode {
  public:
    static platform::Expected<StatusCode, InvalidStatusCode> make(std::uint16_t code);
    std::uint16_t code() const { return code_; }
    bool is_success() const { return code_ >= 200 && code_ <= 299; }
    void fmt_display(std::string& out) const;                     // the number
    void fmt_debug(std::string& out, bool pretty = false) const;  // StatusCode(200)
    friend bool operator==(const StatusCode&, const StatusCode&) = default;

  private:
    explicit StatusCode(std::uint16_t c) : code_(c) {}
    std::uint16_t code_;
};

struct Request {
    Method method;
    std::optional<boost::urls::url> request_uri;  // none: "*"
    Headers headers;
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

struct Response {
    StatusCode status_code;
    std::string reason_phrase;  // UTF-8, may be empty
    Headers headers;
    void fmt_debug(std::string& out, bool pretty = false) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

// One complete message or interleaved frame; copies share the body bytes.
class OwnedMessage {
  public:
    struct RequestMsg {
        Request head;
        platform::Bytes body;
    };
    struct ResponseMsg {
        Response head;
        platform::Bytes body;
    };
    struct DataMsg {
        std::uint8_t channel_id;
        platform::Bytes body;  // at most 65535 bytes
    };
    using Inner = std::variant<RequestMsg, ResponseMsg, DataMsg>;

    OwnedMessage(RequestMsg m) : inner_(std::move(m)) {}
    OwnedMessage(ResponseMsg m) : inner_(std::move(m)) {}
    OwnedMessage(DataMsg m) : inner_(std::move(m)) {}
    static OwnedMessage request(Request head, platform::Bytes body = {}) {
        return RequestMsg{std::move(head), std::move(body)};
    }
    static OwnedMessage response(Response head, platform::Bytes body = {}) {
        return ResponseMsg{std::move(head), std::move(body)};
    }
    static OwnedMessage data(std::uint8_t channel_id, platform::Bytes body) {
        return DataMsg{channel_id, std::move(body)};
    }

    const Inner& inner() const { return inner_; }
    Inner& inner() { return inner_; }
    const RequestMsg* as_request() const { return std::get_if<RequestMsg>(&inner_); }
    const ResponseMsg* as_response() const { return std::get_if<ResponseMsg>(&inner_); }
    const DataMsg* as_data() const { return std::get_if<DataMsg>(&inner_); }

    // Only for requests; anything else is a programming error that stops the program.
    const Method& method() const;
    std::string_view method_str() const { return method().as_str(); }

    // Appends the wire form; the growable buffer never refuses bytes.
    void write(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const {
        std::vector<std::uint8_t> v;
        write(v);
        return v;
    }

    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }

  private:
    Inner inner_;
};

// Peer bytes and text in debug forms are cut after this many bytes (they may go to a log).
inline constexpr std::size_t kMaxDebugText = 256;

// Debug form of a body: b"..." with non-printable bytes escaped, at most `max` bytes shown,
// then "... (N bytes)" with the full length.
void debug_bytes(std::string& out, std::span<const std::uint8_t> bytes,
                 std::size_t max = kMaxDebugText);

}  // namespace telvik::rtsp::msg
