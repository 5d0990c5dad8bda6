#include "rtsp/parse.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/error.hpp"
#include "platform/text/ascii.hpp"

namespace telvik::rtsp::parse {

namespace {

using inputs::Contiguous;

Invalid make_invalid(std::initializer_list<const char*> names,
                     std::optional<std::string> source = std::nullopt) {
    Invalid inv;
    inv.context.assign(names.begin(), names.end());
    inv.source = std::move(source);
    return inv;
}

std::string_view as_text(std::span<const std::uint8_t> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}
bool is_visible(std::uint8_t c) {
    return c >= 0x21 && c <= 0x7e;
}

bool matches_prefix(std::span<const std::uint8_t> r, std::string_view text) {
    const std::size_t n = std::min(r.size(), text.size());
    return std::memcmp(r.data(), text.data(), n) == 0;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). The error text gives
// the index where the broken sequence starts and, for a bad continuation byte, how many bytes
// of the sequence were good before it; a lead byte that cannot start a sequence counts as 1.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            if (c == 0xe0)
                lo = 0xa0;
            if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0)
                lo = 0x90;
            if (c == 0xf4)
                hi = 0x8f;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n)
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const std::uint8_t d = s[i + k];
            const std::uint8_t l = k == 1 ? lo : 0x80;
            const std::uint8_t h = k == 1 ? hi : 0xbf;
            if (d < l || d > h)
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += need + 1;
    }
    return std::nullopt;
}

const char* kind_name(const std::variant<msg::Request, msg::Response>& head) {
    return std::holds_alternative<msg::Request>(head) ? "request" : "response";
}

}  // namespace

void Invalid::fmt_display(std::string& out) const {
    fmt::format_to(std::back_inserter(out), "byte {}: ", pos);
    if (context.empty()) {
        out += "(no context)";
    } else {
        for (auto it = context.rbegin(); it != context.rend(); ++it) {
            if (it != context.rbegin())
                out += " > ";
            out += *it;
        }
    }
    if (source) {
        out += ": ";
        out += *source;
    }
}

void Invalid::fmt_debug(std::string& out) const {
    out += "Invalid { context: [";
    for (std::size_t i = 0; i < context.size(); ++i) {
        if (i)
            out += ", ";
        debug_str(out, context[i]);
    }
    fmt::format_to(std::back_inserter(out), "], pos: {}, source: ", pos);
    if (source) {
        out += "Some(";
        debug_str(out, *source);
        out += ')';
    } else {
        out += "None";
    }
    out += " }";
}

Invalid invalid(const char* name) {
    return make_invalid({name});
}
Invalid invalid_err(const char* name, std::string source) {
    return make_invalid({name}, std::move(source));
}

FeedError context(FeedError e, const char* name) {
    if (auto* inv = std::get_if<Invalid>(&e))
        inv->context.push_back(name);
    return e;
}

platform::Expected<std::uint64_t, Invalid> content_length(const msg::Headers& headers) {
    const auto* v = headers.get("Content-Length");
    if (!v)
        return 0;
    namespace ascii = platform::text::ascii;
    const std::string_view s = v->as_str();
    if (const auto n = ascii::parse_decimal<std::uint64_t>(s, ascii::Plus::allowed))
        return *n;
    // Tell a bad byte from digits that overflow.
    const std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return is_digit(c); }))
        return std::unexpected(invalid_err("Content-Length", "invalid digit found in string"));
    return std::unexpected(invalid_err("Content-Length", "number too large to fit in target type"));
}

platform::Expected<Message, FeedError> Parser::feed(Contiguous& in) {
    const std::size_t call_start = in.consumed();
    auto r = feed_inner(in, call_start);
    stream_pos_ += in.consumed() - call_start;
    if (!r) {
        if (auto* inv = std::get_if<Invalid>(&r.error()))
            inv->pos = stream_pos_;
    }
    return r;
}

Parser::Memo& Parser::memo_at(std::uint64_t elem_pos) {
    if (memo_.elem_pos != elem_pos) {
        memo_ = Memo{};
        memo_.elem_pos = elem_pos;
    }
    return memo_;
}

platform::Expected<Message, FeedError> Parser::feed_inner(Contiguous& in, std::size_t call_start) {
    // Fast path for the bulk of a playing session: a whole interleaved frame at the start.
    if (std::holds_alternative<StartState>(state_)) {
        const auto r = in.rest();
        if (r.size() >= 4 && r[0] == '$') {
            const std::size_t len = std::size_t{r[2]} << 8 | r[3];
            if (r.size() - 4 >= len) {
                const std::uint8_t channel_id = r[1];
                in.next_slice(4);
                return Message{DataHead{channel_id}, in.next_slice(len)};
            }
        }
    }
    for (;;) {
        Step step;
        if (std::holds_alternative<StartState>(state_)) {
            step = start_line(in, call_start);
        } else if (std::holds_alternative<HeadState>(state_)) {
            step = header_line(in, call_start);
        } else {
            auto& bs = std::get<BodyState>(state_);
            if (in.remaining() < bs.expected)
                return std::unexpected(
                    Incomplete{static_cast<std::size_t>(bs.expected - in.remaining())});
            Message m{std::move(bs.head), in.next_slice(static_cast<std::size_t>(bs.expected))};
            state_ = StartState{};
            return m;
        }
        if (step)
            return std::unexpected(std::move(*step));
    }
}

Parser::Step Parser::more_start(Contiguous& in, std::size_t begin, const char* kind) const {
    const std::uint64_t held = in.all().size() - begin;
    in.rewind_to(begin);
    if (held > max_message_size_) {
        Invalid inv = make_invalid({"message-too-large"});
        if (kind)
            inv.context.push_back(kind);
        return inv;
    }
    return Incomplete{0};
}

Parser::Step Parser::start_line(Contiguous& in, std::size_t call_start) {
    const std::size_t begin = in.consumed();
    Memo& m = memo_at(stream_pos_ + (begin - call_start));
    const auto rest = in.rest();
    std::size_t off = m.empties;
    while (off < rest.size() && rest[off] == '\r') {
        if (off + 1 == rest.size()) {
            m.empties = off;
            return more_start(in, begin, nullptr);
        }
        if (rest[off + 1] != '\n') {
            in.next_slice(off);
            return make_invalid({});
        }
        off += 2;
    }
    m.empties = off;
    if (off == rest.size())
        return more_start(in, begin, nullptr);
    in.next_slice(off);

    const auto r = in.rest();
    if (r[0] == '$') {
        if (r.size() < 4)
            return more_start(in, begin, nullptr);
        const auto h = in.next_slice(4);
        state_ = BodyState{DataHead{h[1]}, std::uint64_t{h[2]} << 8 | h[3]};
        return std::nullopt;
    }
    if (r.size() >= 5 && matches_prefix(r, "RTSP/"))
        return status_line(in, begin);
    if (r.size() < 5 && matches_prefix(r, "RTSP/"))
        return more_start(in, begin, "response");
    return request_line(in, begin);
}

Parser::Step Parser::status_line(Contiguous& in, std::size_t begin) {
    Memo& m = memo_;
    auto more = [&] { return more_start(in, begin, "response"); };
    auto r = in.rest();
    if (!matches_prefix(r, "RTSP/1.0 "))
        return make_invalid({"RTSP-Version", "status-line"});
    if (r.size() < 9)
        return more();
    in.next_slice(9);

    r = in.rest();
    for (std::size_t i = 0; i < std::min<std::size_t>(3, r.size()); ++i)
        if (!is_digit(r[i]))
            return make_invalid({"status-code", "status-line"});
    if (r.size() < 3)
        return more();
    const auto d = in.next_slice(3);
    const auto code =
        static_cast<std::uint16_t>((d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0'));
    auto status = msg::StatusCode::make(code);
    if (!status)
        return make_invalid({"status-code", "status-line"}, to_display(status.error()));

    r = in.rest();
    if (r.empty())
        return more();
    if (r[0] != ' ')
        return make_invalid({"status-line"});
    in.next_slice(1);

    const auto cr = in.find_byte('\r', m.scanned);
    if (!cr) {
        m.scanned = in.remaining();
        return more();
    }
    if (*cr + 1 == in.remaining()) {
        m.scanned = *cr;
        return more();
    }
    if (in.rest()[*cr + 1] != '\n')
        return make_invalid({"reason-phrase", "status-line"});
    const auto phrase = in.next_slice(*cr);
    in.next_slice(2);
    if (auto e = utf8_error(phrase))
        return make_invalid({"reason-phrase", "status-line"}, *e);
    state_ =
        HeadState{msg::Response{*status, std::string(as_text(phrase)), {}}, in.consumed() - begin};
    return std::nullopt;
}

Parser::Step Parser::request_line(Contiguous& in, std::size_t begin) {
    Memo& m = memo_;
    auto more = [&] { return more_start(in, begin, "request"); };
    auto r = in.rest();
    std::size_t method_end = m.a;
    if (method_end == SIZE_MAX) {
        std::size_t i = m.scanned;
        while (i < r.size() && msg::detail::is_token_char(r[i]))
            ++i;
        if (i == r.size()) {
            m.scanned = i;
            return more();
        }
        m.a = method_end = i;
        m.scanned = 0;
    }
    if (method_end == 0)
        return make_invalid({"method", "request-line"});
    const auto method = in.next_slice(method_end);
    if (in.rest()[0] != ' ')
        return make_invalid({"request-line"});
    in.next_slice(1);

    r = in.rest();
    if (r.empty())
        return more();
    std::optional<boost::urls::url> uri;
    if (r[0] == '*') {
        in.next_slice(1);
    } else {
        std::size_t uri_end = m.b;
        if (uri_end == SIZE_MAX) {
            std::size_t i = m.scanned;
            while (i < r.size() && is_visible(r[i]))
                ++i;
            if (i == r.size()) {
                m.scanned = i;
                return more();
            }
            m.b = uri_end = i;
            m.scanned = 0;
        }
        if (uri_end == 0)
            return make_invalid({"Request-URI", "request-line"});
        const auto text = as_text(in.next_slice(uri_end));
        auto parsed = boost::urls::parse_absolute_uri(text);
        if (!parsed)
            return make_invalid({"Request-URI", "request-line"}, parsed.error().message());
        uri.emplace(*parsed);
    }

    r = in.rest();
    if (!matches_prefix(r, " RTSP/1.0\r\n"))
        return make_invalid({"RTSP-Version", "request-line"});
    if (r.size() < 11)
        return more();
    in.next_slice(11);
    auto meth = msg::Method::from_bytes(std::string(as_text(method)));
    if (!meth)
        return make_invalid({"method", "request-line"}, to_display(meth.error()));
    state_ = HeadState{msg::Request{std::move(*meth), std::move(uri), {}}, in.consumed() - begin};
    return std::nullopt;
}

Parser::Step Parser::header_line(Contiguous& in, std::size_t call_start) {
    auto& hs = std::get<HeadState>(state_);
    const char* kind = kind_name(hs.head);
    const std::size_t line_begin = in.consumed();
    Memo& m = memo_at(stream_pos_ + (line_begin - call_start));
    const auto r = in.rest();
    auto more = [&]() -> Step {
        // Nothing of the partial line is consumed; bound what the peer makes us hold.
        if (hs.consumed + r.size() > max_message_size_)
            return make_invalid({"message-too-large", kind});
        return Incomplete{0};
    };
    auto bad_name = [&](std::optional<std::string> src = std::nullopt) -> Step {
        return make_invalid({"field-name", "message-header", kind}, std::move(src));
    };
    auto bad_value = [&](std::optional<std::string> src = std::nullopt) -> Step {
        return make_invalid({"field-value", "message-header", kind}, std::move(src));
    };

    if (r.empty())
        return more();
    if (r[0] == '\r') {
        if (r.size() == 1)
            return more();
        if (r[1] != '\n')
            return make_invalid({kind});
        in.next_slice(2);
        hs.consumed += 2;
        return end_of_head();
    }

    std::size_t colon = m.a;
    if (colon == SIZE_MAX) {
        const auto f = in.find_bytes3(':', '\r', '\n', m.scanned);
        if (!f) {
            m.scanned = r.size();
            return more();
        }
        if (r[*f] != ':' || *f == 0)
            return bad_name();
        m.a = colon = *f;
        m.scanned = 0;
    }
    std::size_t value_start = m.b;
    if (value_start == SIZE_MAX) {
        std::size_t i = std::max(colon + 1, m.scanned);
        while (i < r.size() && (r[i] == ' ' || r[i] == '\t'))
            ++i;
        if (i == r.size()) {
            m.scanned = i;
            return more();
        }
        m.b = value_start = i;
        m.scanned = i;
    }
    const auto f = in.find_bytes2('\r', '\n', std::max(value_start, m.scanned));
    if (!f) {
        m.scanned = r.size();
        return more();
    }
    if (r[*f] == '\n')
        return bad_value();
    if (*f + 1 == r.size()) {
        m.scanned = *f;
        return more();
    }
    if (r[*f + 1] != '\n')
        return bad_value();

    const auto line = in.next_slice(*f + 2);
    std::size_t value_end = *f;
    while (value_end > value_start && (line[value_end - 1] == ' ' || line[value_end - 1] == '\t'))
        --value_end;
    if (value_end == value_start)
        return bad_value();
    auto name = msg::HeaderName::from_bytes(std::string(as_text(line.first(colon))));
    if (!name)
        return bad_name(to_display(name.error()));
    auto value = msg::HeaderValue::from_string(
        std::string(as_text(line.subspan(value_start, value_end - value_start))));
    if (!value)
        return bad_value(to_display(value.error()));
    std::visit([&](auto& head) { head.headers.append(std::move(*name), std::move(*value)); },
               hs.head);
    hs.consumed += line.size();
    return std::nullopt;
}

Parser::Step Parser::end_of_head() {
    auto& hs = std::get<HeadState>(state_);
    const char* kind = kind_name(hs.head);
    const auto& headers =
        std::visit([](const auto& h) -> const msg::Headers& { return h.headers; }, hs.head);
    auto len = content_length(headers);
    if (!len) {
        Invalid inv = std::move(len.error());
        inv.context.push_back(kind);
        return inv;
    }
    std::uint64_t size;
    if (__builtin_add_overflow(hs.consumed, *len, &size))
        size = UINT64_MAX;
    if (size > max_message_size_)
        return make_invalid({"message-too-large", kind});
    auto head = std::visit(
        [](auto& h) -> std::variant<msg::Request, msg::Response, DataHead> { return std::move(h); },
        hs.head);
    state_ = BodyState{std::move(head), *len};
    return std::nullopt;
}

}  // namespace telvik::rtsp::parse
