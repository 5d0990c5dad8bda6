#include "platform/json/secrets.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace platform::json::secrets {

namespace {

bool contains_ci(std::string_view text, std::string_view lower_word) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

std::string masked_before(std::string_view text, std::size_t start, std::size_t at) {
    std::string out(text.substr(0, start));
    out += mask;
    out += text.substr(at);
    return out;
}

}  // namespace

Rule rule_for(std::string_view key) {
    // A key holding a quote, a backslash or a control byte is no name of ours, but may be one
    // cut out of text a lax writer escaped: its value is masked whole.
    const bool odd = std::any_of(key.begin(), key.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (odd || contains_ci(key, "password"))
        return Rule::secret;
    if (key == "credentials")
        return Rule::entries;
    if (key == "env")
        return Rule::env;
    if (key == "rtsp_url")
        return Rule::url;
    return Rule::plain;
}

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of a scheme and its ':' at the start of the text, 0 if there is none.
std::size_t leading_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0]))
        return 0;
    std::size_t i = 1;
    while (i < text.size() && is_scheme_char(text[i]))
        ++i;
    return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

bool secret_param(std::string_view name) {
    return contains_ci(name, "pass") || contains_ci(name, "pwd") || contains_ci(name, "token") ||
           contains_ci(name, "secret");
}

bool ends_param_value(char c) {
    return c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r';
}

// Calls `found(begin, end)` for the value of each secret query parameter: a name after '?',
// '&' or ';' that holds one of the words, then '='.
template <typename Found>
void for_each_secret_param(std::string_view text, Found&& found) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?' && text[i] != '&' && text[i] != ';')
            continue;
        const std::size_t name = i + 1;
        std::size_t eq = name;
        while (eq < text.size() && text[eq] != '=' && !ends_param_value(text[eq]) &&
               text[eq] != '?' && text[eq] != ';')
            ++eq;
        if (eq >= text.size() || text[eq] != '=' || !secret_param(text.substr(name, eq - name)))
            continue;
        std::size_t end = eq + 1;
        while (end < text.size() && !ends_param_value(text[end]))
            ++end;
        found(eq + 1, end);
        i = end - 1;
    }
}

std::string mask_params(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for_each_secret_param(text, [&](std::size_t begin, std::size_t end) {
        out += text.substr(from, begin - from);
        if (end > begin)
            out += mask;
        from = end;
    });
    out += text.substr(from);
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        const char* digits = text.data() + i + 1;
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto r = std::from_chars(digits, digits + 2, byte, 16);
            if (r.ec == std::errc() && r.ptr == digits + 2) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// At most this many '@' of one text are taken as the end of a userinfo.
constexpr std::size_t kMaxUserinfoEnds = 8;

}  // namespace

std::string mask_urls(std::string_view text) {
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme + 3)
        return mask_params(text);
    return mask_params(masked_before(text, scheme + 3, at));
}

std::string mask_url(std::string_view url) {
    const std::size_t scheme = leading_scheme(url);
    const bool authority = scheme != 0 && url.substr(scheme).starts_with("//");
    const std::size_t start = authority ? scheme + 2 : 0;
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start)
        return mask_params(url);
    return mask_params(masked_before(url, start, at));
}

std::vector<std::string> url_secrets(std::string_view text) {
    std::vector<std::string> out;
    const auto add = [&](std::string_view v) {
        if (v.empty())
            return;
        out.emplace_back(v);
        if (v.find('%') != std::string_view::npos)
            out.push_back(percent_decoded(v));
    };
    std::vector<std::size_t> starts = {0};
    if (const std::size_t scheme = leading_scheme(text); scheme != 0) {
        starts.push_back(scheme);
        if (text.substr(scheme).starts_with("//"))
            starts.push_back(scheme + 2);
    }
    for (std::size_t p = text.find("://"); p != std::string_view::npos && starts.size() < 16;
         p = text.find("://", p + 3))
        starts.push_back(p + 3);
    std::size_t ends = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos && ends < kMaxUserinfoEnds;
         at = text.find('@', at + 1), ++ends) {
        for (const std::size_t s : starts) {
            if (s >= at)
                continue;
            const std::string_view info = text.substr(s, at - s);
            add(info);
            if (const std::size_t colon = info.find(':'); colon != std::string_view::npos)
                add(info.substr(colon + 1));
        }
    }
    for_each_secret_param(
        text, [&](std::size_t begin, std::size_t end) { add(text.substr(begin, end - begin)); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool holds_json(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (text.substr(i).starts_with("\xEF\xBB\xBF")) {
            i += 3;
        } else {
            return c == '{' || c == '[' || c == '"';
        }
    }
    return false;
}

}  // namespace platform::json::secrets
