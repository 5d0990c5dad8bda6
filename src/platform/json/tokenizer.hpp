#pragma once
// The JSON tokenizer: one pass over the bytes of a Reader's text; positions are worked out only
// when an error is made. Internal to the reader (included by reader.cpp only).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/json/messages.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/secrets.hpp"
#include "platform/text/utf8.hpp"

namespace platform::json {

// Only reader.cpp includes this header, so the message texts may be named unqualified here.
using namespace messages;

struct Number {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (kind) {
            case u64:
                return fmt::format("integer `{}`", u);
            case i64:
                return fmt::format("integer `{}`", i);
            case f64:
                break;
        }
        return fmt::format("floating point `{}`", float_for_message(f));
    }
    std::string_view kind_name() const { return kind == f64 ? "floating point" : "integer"; }
};

inline double parse_double(const std::string& span) {
    // Independent of the process locale's decimal point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(span.c_str(), nullptr, c_locale);
}

class ReaderAccess {
  public:
    explicit ReaderAccess(Reader& r) : r_(r), text_(r.text_), index_(r.index_) {}

    // --- bytes ---------------------------------------------------------------------------------
    bool at_end() const { return index_ >= text_.size(); }
    std::optional<unsigned char> peek() const {
        if (at_end())
            return std::nullopt;
        return static_cast<unsigned char>(text_[index_]);
    }
    unsigned char peek_or_null() const { return at_end() ? 0 : *peek(); }
    void eat_char() { ++index_; }
    std::optional<unsigned char> next_char() {
        auto c = peek();
        if (c)
            ++index_;
        return c;
    }
    unsigned char next_char_or_null() {
        auto c = next_char();
        return c ? *c : 0;
    }
    std::optional<unsigned char> parse_whitespace() {
        while (!at_end()) {
            const char c = text_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                break;
            ++index_;
        }
        return peek();
    }

    // --- errors --------------------------------------------------------------------------------
    Error error_at_index(std::size_t index, std::string message) const {
        return error_at(text_, index, std::move(message));
    }
    Error error(std::string_view message) const {
        return error_at_index(index_, std::string(message));
    }
    Error peek_error(std::string_view message) const {
        return error_at_index(std::min(text_.size(), index_ + 1), std::string(message));
    }
    Error fix_position(Error e) const {
        if (e.has_position())
            return e;
        return error_at_index(index_, e.message());
    }
    Status fix(Status s) const {
        if (s)
            return s;
        return fail(fix_position(std::move(s.error())));
    }

    // Inside a secret field a value is named by its kind alone, and the field is named (null
    // and containers, which show no value, keep their usual text).
    bool hiding() const { return !r_.secret_field_.empty(); }
    std::string expected_here(std::string_view expected) const {
        if (!hiding())
            return std::string(expected);
        return fmt::format("{} for field `{}`", expected, r_.secret_field_);
    }
    // The field named also outside a secret one (for a string that holds JSON).
    std::string expected_naming_field(std::string_view expected) const {
        if (hiding() || r_.field_.empty())
            return expected_here(expected);
        return fmt::format("{} for field `{}`", expected, r_.field_);
    }
    Error number_error(bool type, const Number& n, std::string_view expected) const {
        const std::string found = hiding() ? std::string(n.kind_name()) : n.unexpected();
        return type ? invalid_type(found, expected_here(expected))
                    : invalid_value(found, expected_here(expected));
    }
    // A string as an error shows it: not at all inside a secret field or when it is the whole
    // text (a payload sent as one string), else quoted with any URL userinfo masked.
    std::string found_string(const std::string& s, std::string_view expected) const {
        const bool whole = r_.depth_left_ == Reader::kMaxDepth && expected.starts_with("struct ");
        if (hiding() || whole)
            return "string";
        return fmt::format("string {}", quoted_for_message(secrets::mask_urls(s)));
    }

    // --- scalars -------------------------------------------------------------------------------
    Status parse_ident(std::string_view rest) {
        for (char expected : rest) {
            auto c = next_char();
            if (!c)
                return fail(error(eof_value));
            if (*c != static_cast<unsigned char>(expected))
                return fail(error(expected_ident));
        }
        return {};
    }

    // Number with its first byte (a digit or, for negative numbers, the byte after '-') next.
    Result<Number> parse_integer(bool positive, std::size_t start) {
        auto first = next_char();
        if (!first)
            return fail(error(eof_value));
        std::uint64_t significand = 0;
        if (*first == '0') {
            if (const auto c = peek_or_null(); c >= '0' && c <= '9') {
                return fail(peek_error(invalid_number));
            }
        } else if (*first >= '1' && *first <= '9') {
            significand = *first - '0';
            bool overflow = false;
            while (true) {
                const auto c = peek_or_null();
                if (c < '0' || c > '9')
                    break;
                const std::uint64_t digit = c - '0';
                if (!overflow &&
                    significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                }
                if (!overflow)
                    significand = significand * 10 + digit;
                eat_char();
            }
            if (overflow)
                return parse_float_tail(start);
        } else {
            return fail(error(invalid_number));
        }
        const auto c = peek_or_null();
        if (c == '.' || c == 'e' || c == 'E')
            return parse_float_tail(start);
        if (positive)
            return Number{Number::u64, significand, 0, 0};
        if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            return Number{Number::f64, 0, 0, -static_cast<double>(significand)};
        }
        return Number{Number::i64, 0, static_cast<std::int64_t>(0 - significand), 0};
    }

    // Fraction and exponent of a number whose integer digits were read; `start` is where the
    // number (with its sign) began.
    Result<Number> parse_float_tail(std::size_t start) {
        bool zero_significand = true;
        for (std::size_t i = start; i < index_; ++i) {
            if (text_[i] >= '1' && text_[i] <= '9')
                zero_significand = false;
        }
        if (peek_or_null() == '.') {
            eat_char();
            bool any = false;
            while (true) {
                const auto c = peek_or_null();
                if (c < '0' || c > '9')
                    break;
                if (c != '0')
                    zero_significand = false;
                any = true;
                eat_char();
            }
            if (!any) {
                if (peek())
                    return fail(peek_error(invalid_number));
                return fail(peek_error(eof_value));
            }
        }
        bool flushed_to_zero = false;
        if (const auto c = peek_or_null(); c == 'e' || c == 'E') {
            eat_char();
            bool positive_exp = true;
            if (const auto s = peek_or_null(); s == '+' || s == '-') {
                positive_exp = s == '+';
                eat_char();
            }
            auto first = next_char();
            if (!first)
                return fail(error(eof_value));
            if (*first < '0' || *first > '9')
                return fail(error(invalid_number));
            std::int64_t exp = *first - '0';
            while (true) {
                const auto d = peek_or_null();
                if (d < '0' || d > '9')
                    break;
                if (exp * 10 + (d - '0') > std::numeric_limits<std::int32_t>::max()) {
                    if (!zero_significand && positive_exp)
                        return fail(error(number_out_of_range));
                    while (true) {
                        const auto e = peek_or_null();
                        if (e < '0' || e > '9')
                            break;
                        eat_char();
                    }
                    flushed_to_zero = true;
                    break;
                }
                exp = exp * 10 + (d - '0');
                eat_char();
            }
        }
        const bool negative = text_[start] == '-';
        double value = 0;
        if (!flushed_to_zero) {
            const std::string span(text_.substr(start, index_ - start));
            value = parse_double(span);
            if (std::isinf(value))
                return fail(error(number_out_of_range));
        }
        if (value == 0)
            value = negative ? -0.0 : 0.0;
        return Number{Number::f64, 0, 0, value};
    }

    // Reads a number whose first byte ('-' or a digit) is next.
    Result<Number> parse_any_number() {
        const std::size_t start = index_;
        if (peek_or_null() == '-') {
            eat_char();
            return parse_integer(false, start);
        }
        return parse_integer(true, start);
    }

    Status ignore_integer() {
        const auto first = next_char_or_null();
        if (first == '0') {
            if (const auto c = peek_or_null(); c >= '0' && c <= '9') {
                return fail(peek_error(invalid_number));
            }
        } else if (first >= '1' && first <= '9') {
            while (true) {
                const auto c = peek_or_null();
                if (c < '0' || c > '9')
                    break;
                eat_char();
            }
        } else {
            return fail(error(invalid_number));
        }
        const auto c = peek_or_null();
        if (c == '.')
            return ignore_decimal();
        if (c == 'e' || c == 'E')
            return ignore_exponent();
        return {};
    }
    Status ignore_decimal() {
        eat_char();
        bool any = false;
        while (true) {
            const auto c = peek_or_null();
            if (c < '0' || c > '9')
                break;
            eat_char();
            any = true;
        }
        if (!any)
            return fail(peek_error(invalid_number));
        const auto c = peek_or_null();
        if (c == 'e' || c == 'E')
            return ignore_exponent();
        return {};
    }
    Status ignore_exponent() {
        eat_char();
        if (const auto c = peek_or_null(); c == '+' || c == '-')
            eat_char();
        const auto first = next_char_or_null();
        if (first < '0' || first > '9')
            return fail(error(invalid_number));
        while (true) {
            const auto c = peek_or_null();
            if (c < '0' || c > '9')
                break;
            eat_char();
        }
        return {};
    }

    // --- strings -------------------------------------------------------------------------------
    Result<std::uint16_t> decode_hex_escape() {
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return fail(error(eof_string));
        }
        std::uint16_t n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[index_ + static_cast<std::size_t>(k)];
            int v = -1;
            if (c >= '0' && c <= '9')
                v = c - '0';
            if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            if (v < 0)
                ok = false;
            n = static_cast<std::uint16_t>((n << 4) | (v < 0 ? 0 : v));
        }
        index_ += 4;
        if (!ok)
            return fail(error(invalid_escape));
        return n;
    }

    Status parse_escape(std::string& out) {
        const auto c = next_char();
        if (!c)
            return fail(error(eof_string));
        switch (*c) {
            case '"':
                out.push_back('"');
                return {};
            case '\\':
                out.push_back('\\');
                return {};
            case '/':
                out.push_back('/');
                return {};
            case 'b':
                out.push_back('\b');
                return {};
            case 'f':
                out.push_back('\f');
                return {};
            case 'n':
                out.push_back('\n');
                return {};
            case 'r':
                out.push_back('\r');
                return {};
            case 't':
                out.push_back('\t');
                return {};
            case 'u':
                return parse_unicode_escape(out);
            default:
                return fail(error(invalid_escape));
        }
    }

    Status parse_unicode_escape(std::string& out) {
        auto n = decode_hex_escape();
        if (!n)
            return fail(std::move(n.error()));
        if (*n >= 0xDC00 && *n <= 0xDFFF)
            return fail(error(lone_surrogate));
        if (*n < 0xD800 || *n > 0xDBFF) {
            text::append_utf8(out, *n);
            return {};
        }
        for (const char expected : {'\\', 'u'}) {
            const auto c = peek();
            if (!c)
                return fail(error(eof_string));
            eat_char();
            if (*c != static_cast<unsigned char>(expected)) {
                return fail(error(unexpected_end_of_hex));
            }
        }
        auto n2 = decode_hex_escape();
        if (!n2)
            return fail(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF)
            return fail(error(lone_surrogate));
        const char32_t cp =
            ((static_cast<char32_t>(*n - 0xD800) << 10) | static_cast<char32_t>(*n2 - 0xDC00)) +
            0x10000;
        text::append_utf8(out, cp);
        return {};
    }

    static bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

    // The opening quote has been consumed.
    Status parse_str(std::string& out) {
        out.clear();
        std::size_t start = index_;
        while (true) {
            while (index_ < text_.size() &&
                   !is_string_special(static_cast<unsigned char>(text_[index_]))) {
                ++index_;
            }
            if (index_ == text_.size())
                return fail(error(eof_string));
            const char c = text_[index_];
            if (c == '"') {
                out.append(text_.substr(start, index_ - start));
                ++index_;
                if (!text::is_valid_utf8(out))
                    return fail(error(invalid_unicode));
                return {};
            }
            if (c == '\\') {
                out.append(text_.substr(start, index_ - start));
                ++index_;
                if (auto s = parse_escape(out); !s)
                    return s;
                start = index_;
            } else {
                ++index_;
                return fail(error(control_character));
            }
        }
    }

    // Skipped strings are checked as strictly as read ones (escapes, surrogates, UTF-8).
    Status ignore_str() { return parse_str(r_.scratch_); }

    // --- structure -----------------------------------------------------------------------------
    // The error for a value of the wrong kind: reads the scalar to name it; containers are
    // named without reading them.
    Error peek_invalid_type(std::string_view expected) {
        switch (peek_or_null()) {
            case 'n':
                eat_char();
                if (auto s = parse_ident("ull"); !s)
                    return std::move(s.error());
                return invalid_type("null", expected);
            case 't':
                eat_char();
                if (auto s = parse_ident("rue"); !s)
                    return std::move(s.error());
                return invalid_type(hiding() ? "boolean" : "boolean `true`",
                                    expected_here(expected));
            case 'f':
                eat_char();
                if (auto s = parse_ident("alse"); !s)
                    return std::move(s.error());
                return invalid_type(hiding() ? "boolean" : "boolean `false`",
                                    expected_here(expected));
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                auto n = parse_any_number();
                if (!n)
                    return std::move(n.error());
                return number_error(true, *n, expected);
            }
            case '"': {
                eat_char();
                if (auto s = parse_str(r_.scratch_); !s)
                    return std::move(s.error());
                if (!hiding() && secrets::holds_json(r_.scratch_))
                    return invalid_type("string", expected_naming_field(expected));
                return invalid_type(found_string(r_.scratch_, expected), expected_here(expected));
            }
            case '[':
                return invalid_type("sequence", expected);
            case '{':
                return invalid_type("map", expected);
            default:
                return peek_error(expected_value);
        }
    }

    Status enter() {
        if (--r_.depth_left_ == 0) {
            ++r_.depth_left_;
            return fail(peek_error(recursion_limit));
        }
        eat_char();
        return {};
    }
    void leave() { ++r_.depth_left_; }

    Status end_seq() {
        const auto c = parse_whitespace();
        if (!c)
            return fail(peek_error(eof_list));
        if (*c == ']') {
            eat_char();
            return {};
        }
        if (*c == ',') {
            eat_char();
            if (parse_whitespace() == ']')
                return fail(peek_error(trailing_comma));
        }
        return fail(peek_error(trailing_characters));
    }

    Status end_map() {
        const auto c = parse_whitespace();
        if (!c)
            return fail(peek_error(eof_object));
        if (*c == '}') {
            eat_char();
            return {};
        }
        if (*c == ',')
            return fail(peek_error(trailing_comma));
        return fail(peek_error(trailing_characters));
    }

    Result<bool> has_next_element(bool& first) {
        const auto c = parse_whitespace();
        if (!c)
            return fail(peek_error(eof_list));
        if (*c == ']')
            return false;
        if (first) {
            first = false;
            return true;
        }
        if (*c != ',')
            return fail(peek_error(expected_list_comma_or_end));
        eat_char();
        const auto n = parse_whitespace();
        if (!n)
            return fail(peek_error(eof_value));
        if (*n == ']')
            return fail(peek_error(trailing_comma));
        return true;
    }

    Result<bool> has_next_key(bool& first) {
        const auto c = parse_whitespace();
        if (!c)
            return fail(peek_error(eof_object));
        if (*c == '}')
            return false;
        if (first) {
            first = false;
            if (*c == '"')
                return true;
            return fail(peek_error(key_must_be_string));
        }
        if (*c != ',')
            return fail(peek_error(expected_object_comma_or_end));
        eat_char();
        const auto n = parse_whitespace();
        if (!n)
            return fail(peek_error(eof_value));
        if (*n == '"')
            return true;
        if (*n == '}')
            return fail(peek_error(trailing_comma));
        return fail(peek_error(key_must_be_string));
    }

    // The next key (its opening quote is next).
    Status parse_key(std::string& key) {
        eat_char();
        return parse_str(key);
    }

    Status parse_object_colon() {
        const auto c = parse_whitespace();
        if (!c)
            return fail(peek_error(eof_object));
        if (*c != ':')
            return fail(peek_error(expected_colon));
        eat_char();
        return {};
    }

    // A container body: `body` runs after the opening bracket; the closing bracket is checked
    // even after a failed body, since positions of errors without one are taken after it.
    template <typename Body>
    Status container(bool is_array, Body&& body) {
        if (auto s = enter(); !s)
            return s;
        Status ret = body();
        leave();
        Status end = is_array ? end_seq() : end_map();
        if (!ret) {
            end.discard();  // the body's error is the one to report
            return ret;
        }
        return end;
    }

    Status skip() {
        std::string stack;  // open containers, innermost last
        while (true) {
            const auto peeked = parse_whitespace();
            if (!peeked)
                return fail(peek_error(eof_value));
            std::optional<char> frame;
            switch (*peeked) {
                case 'n':
                    eat_char();
                    if (auto s = parse_ident("ull"); !s)
                        return s;
                    break;
                case 't':
                    eat_char();
                    if (auto s = parse_ident("rue"); !s)
                        return s;
                    break;
                case 'f':
                    eat_char();
                    if (auto s = parse_ident("alse"); !s)
                        return s;
                    break;
                case '-':
                    eat_char();
                    if (auto s = ignore_integer(); !s)
                        return s;
                    break;
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9':
                    if (auto s = ignore_integer(); !s)
                        return s;
                    break;
                case '"':
                    eat_char();
                    if (auto s = ignore_str(); !s)
                        return s;
                    break;
                case '[':
                case '{':
                    frame = static_cast<char>(*peeked);
                    eat_char();
                    break;
                default:
                    return fail(peek_error(expected_value));
            }
            bool accept_comma = false;
            char current = 0;
            if (frame) {
                current = *frame;
            } else if (!stack.empty()) {
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            } else {
                return {};
            }
            while (true) {
                const auto c = parse_whitespace();
                if (!c)
                    return fail(peek_error(current == '[' ? eof_list : eof_object));
                if (*c == ',' && accept_comma) {
                    eat_char();
                    break;
                }
                const bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
                if (!closes) {
                    if (accept_comma) {
                        return fail(peek_error(current == '[' ? expected_list_comma_or_end
                                                              : expected_object_comma_or_end));
                    }
                    break;
                }
                eat_char();
                if (stack.empty())
                    return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            if (current == '{') {
                const auto c = parse_whitespace();
                if (!c)
                    return fail(peek_error(eof_object));
                if (*c != '"')
                    return fail(peek_error(key_must_be_string));
                eat_char();
                if (auto s = ignore_str(); !s)
                    return s;
                if (auto s = parse_object_colon(); !s)
                    return s;
            }
            stack.push_back(current);
        }
    }

    Status read_value(Value& out) {
        const auto peeked = parse_whitespace();
        if (!peeked)
            return fail(peek_error(eof_value));
        Status s;
        switch (*peeked) {
            case 'n':
                eat_char();
                s = parse_ident("ull");
                if (s)
                    out = nullptr;
                break;
            case 't':
                eat_char();
                s = parse_ident("rue");
                if (s)
                    out = true;
                break;
            case 'f':
                eat_char();
                s = parse_ident("alse");
                if (s)
                    out = false;
                break;
            case '"': {
                eat_char();
                std::string str;
                s = parse_str(str);
                if (s)
                    out = std::move(str);
                break;
            }
            case '[':
                out = Value::array();
                s = container(true, [&]() -> Status {
                    bool first = true;
                    while (true) {
                        auto more = has_next_element(first);
                        if (!more)
                            return fail(std::move(more.error()));
                        if (!*more)
                            return {};
                        Value item;
                        if (auto e = read_value(item); !e)
                            return e;
                        out.push_back(std::move(item));
                    }
                });
                break;
            case '{':
                out = Value::object();
                s = container(false, [&]() -> Status {
                    // The ordered object looks keys up linearly; large objects keep their own
                    // index so a peer's many-keyed object costs linear time, not quadratic.
                    auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(
                        out.get_ref<Value::object_t&>());
                    std::unordered_map<std::string, std::size_t> index;
                    bool first = true;
                    std::string key;
                    while (true) {
                        auto more = has_next_key(first);
                        if (!more)
                            return fail(std::move(more.error()));
                        if (!*more)
                            return {};
                        if (auto e = parse_key(key); !e)
                            return e;
                        if (auto e = parse_object_colon(); !e)
                            return e;
                        Value item;
                        if (auto e = read_value(item); !e)
                            return e;
                        // A repeated key keeps its first place and takes the later value.
                        std::optional<std::size_t> at;
                        if (members.size() <= 16) {
                            for (std::size_t i = 0; i < members.size(); ++i) {
                                if (members[i].first == key) {
                                    at = i;
                                    break;
                                }
                            }
                        } else {
                            if (index.empty()) {
                                for (std::size_t i = 0; i < members.size(); ++i)
                                    index.emplace(members[i].first, i);
                            }
                            if (auto it = index.find(key); it != index.end())
                                at = it->second;
                        }
                        if (at) {
                            members[*at].second = std::move(item);
                        } else {
                            if (!index.empty())
                                index.emplace(key, members.size());
                            members.emplace_back(key, std::move(item));
                        }
                    }
                });
                break;
            default:
                if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
                    auto n = parse_any_number();
                    if (!n) {
                        s = fail(std::move(n.error()));
                    } else if (n->kind == Number::u64) {
                        out = n->u;
                    } else if (n->kind == Number::i64) {
                        out = n->i;
                    } else {
                        out = n->f;
                    }
                } else {
                    s = fail(peek_error(expected_value));
                }
        }
        return fix(std::move(s));
    }

    // A number for a field of the given kind; type and range checks give errors without
    // position, fixed up after the number.
    Result<Number> read_number(std::string_view expected) {
        const auto peeked = parse_whitespace();
        if (!peeked)
            return fail(peek_error(eof_value));
        if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
            auto n = parse_any_number();
            if (!n)
                return fail(std::move(n.error()));
            return n;
        }
        return fail(fix_position(peek_invalid_type(expected)));
    }

  private:
    Reader& r_;
    std::string_view text_;
    std::size_t& index_;
};

}  // namespace platform::json
