#pragma once
// The few text rules of HTTP that both the request model and the transfer need: header-name
// tokens, names compared without regard to case, optional white space around values.
#include <algorithm>
#include <string_view>

#include "platform/text/ascii.hpp"

namespace platform::http::detail {

inline bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

inline bool iequals(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Blanks before a value; blanks and the line end after it.
inline std::string_view trim_ows(std::string_view s) {
    using namespace platform::text::ascii;
    return trim_end(trim_start(s, kBlanks), kBlanksAndLineEnds);
}

}  // namespace platform::http::detail
