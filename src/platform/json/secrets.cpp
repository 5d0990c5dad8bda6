#include "platform/json/secrets.hpp"

#include <algorithm>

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

std::string mask_urls(std::string_view text) {
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme + 3)
        return std::string(text);
    return masked_before(text, scheme + 3, at);
}

std::string mask_url(std::string_view url) {
    if (url.find("://") != std::string_view::npos)
        return mask_urls(url);
    const std::size_t at = url.rfind('@');
    return at == std::string_view::npos ? std::string(url) : masked_before(url, 0, at);
}

}  // namespace platform::json::secrets
