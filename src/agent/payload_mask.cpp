#include "agent/payload_mask.hpp"

#include <cstdint>
#include <optional>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace qelvor_client {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kScheme = "rtsp://";

using platform::json::Value;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool scheme_at(std::string_view text, std::size_t pos) {
    if (text.size() - pos < kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (lower(text[pos + i]) != kScheme[i])
            return false;
    }
    return true;
}

// One URL whose userinfo, if any, starts at `start`. A userinfo is there when the authority as
// a URL parser would read it (up to the first '/', '?' or '#') holds an '@', or holds a ':'
// with an '@' further on (a password with an unencoded delimiter). It ends at the last '@'.
std::string mask_userinfo(std::string_view url, std::size_t start) {
    const std::size_t last_at = url.rfind('@');
    if (last_at == std::string_view::npos || last_at < start)
        return std::string(url);
    const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (authority.find('@') == std::string_view::npos &&
        authority.find(':') == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, start));
    out += kMask;
    out += url.substr(last_at);
    return out;
}

// An "rtsp_url" value is one URL as a whole, with or without its scheme.
std::string mask_url_value(std::string_view url) {
    const std::size_t scheme = url.find("://");
    return mask_userinfo(url, scheme == std::string_view::npos ? 0 : scheme + 3);
}

void mask_value(Value& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "password") {
                it.value() = kMask;
            } else if (it.key() == "rtsp_url" && it.value().is_string()) {
                it.value() = mask_url_value(it.value().get<std::string>());
            } else if (it.key() == "env" && it.value().is_array()) {
                // Container environment entries commonly carry secrets: keep only the names.
                for (auto& e : it.value()) {
                    if (!e.is_string())
                        continue;
                    const std::string s = mask_rtsp_urls(e.get<std::string>());
                    const auto eq = s.find('=');
                    e = eq == std::string::npos ? s : s.substr(0, eq + 1) + std::string(kMask);
                }
            } else {
                mask_value(it.value());
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v)
            mask_value(e);
    } else if (v.is_string()) {
        v = mask_rtsp_urls(v.get<std::string>());
    }
}

// Payloads that do not parse are masked on their text: string literals are found as JSON writes
// them (escapes decoded, an unterminated one running to the end), everything else is kept.

struct Literal {
    std::size_t end;  // just past the closing quote, or the end of the text
    std::string decoded;
};

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t pos) {
    if (text.size() < pos + 4)
        return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const char c = text[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<std::uint32_t>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'f')
            v |= static_cast<std::uint32_t>(lower(c) - 'a' + 10);
        else
            return std::nullopt;
    }
    return v;
}

Literal read_literal(std::string_view text, std::size_t open) {
    Literal lit{text.size(), {}};
    std::size_t i = open + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            lit.end = i + 1;
            return lit;
        }
        if (c != '\\' || i + 1 == text.size()) {
            lit.decoded += c;
            ++i;
            continue;
        }
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'n':
                lit.decoded += '\n';
                break;
            case 't':
                lit.decoded += '\t';
                break;
            case 'r':
                lit.decoded += '\r';
                break;
            case 'b':
                lit.decoded += '\b';
                break;
            case 'f':
                lit.decoded += '\f';
                break;
            case 'u': {
                auto unit = hex4(text, i);
                if (!unit) {
                    lit.decoded += 'u';
                    break;
                }
                i += 4;
                char32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i, 2) == "\\u") {
                    auto low = hex4(text, i + 2);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                platform::text::append_utf8(lit.decoded, cp);
                break;
            }
            default:
                lit.decoded += e;  // '"', '\\', '/' and anything a lax writer escaped
                break;
        }
    }
    return lit;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return i;
}

// Where the value starting at `i` ends: a literal, a bracketed value to its matching close (or
// the end of the text), or a bare word.
std::size_t value_end(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return i;
    if (text[i] == '"')
        return read_literal(text, i).end;
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = read_literal(text, i).end;
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return i;
    }
    while (i < text.size() && !is_blank(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']')
        ++i;
    return i;
}

// A literal as logged: unchanged when masking changed nothing, else written anew.
void append_literal(std::string& out, std::string_view raw, const std::string& decoded,
                    const std::string& masked) {
    if (masked == decoded)
        out += raw;
    else
        platform::json::write_string(out, masked);
}

std::string mask_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            const Literal lit = read_literal(text, i);
            const std::size_t colon = skip_blanks(text, lit.end);
            if (colon < text.size() && text[colon] == ':') {
                out += text.substr(i, colon + 1 - i);
                const std::size_t value = skip_blanks(text, colon + 1);
                out += text.substr(colon + 1, value - colon - 1);
                i = value;
                if (lit.decoded == "password") {
                    const std::size_t end = value_end(text, value);
                    if (end > value) {
                        platform::json::write_string(out, kMask);
                        i = end;
                    }
                } else if (lit.decoded == "rtsp_url" && value < text.size() && text[value] == '"') {
                    const Literal url = read_literal(text, value);
                    append_literal(out, text.substr(value, url.end - value), url.decoded,
                                   mask_url_value(url.decoded));
                    i = url.end;
                }
                continue;
            }
            append_literal(out, text.substr(i, lit.end - i), lit.decoded,
                           mask_rtsp_urls(lit.decoded));
            i = lit.end;
            continue;
        }
        if (scheme_at(text, i)) {
            std::size_t end = i + kScheme.size();
            while (end < text.size() && !is_blank(text[end]) && text[end] != '"')
                ++end;
            out += mask_userinfo(text.substr(i, end - i), kScheme.size());
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string mask_rtsp_urls(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!scheme_at(text, i)) {
            out += text[i++];
            continue;
        }
        std::size_t end = i + kScheme.size();
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        out += mask_userinfo(text.substr(i, end - i), kScheme.size());
        i = end;
    }
    return out;
}

std::string masked_payload(std::string_view payload) {
    auto value = platform::json::read_value(payload);
    if (!value)
        return mask_text(payload);
    mask_value(*value);
    return platform::json::dump(*value);
}

}  // namespace qelvor_client
