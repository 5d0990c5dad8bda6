#pragma once
// Display and debug forms of telvik values through fmt.
// A type with `fmt_display(std::string&) const` and `fmt_debug(std::string&) const` formats
// with "{}" (display) and "{:?}" / "{:#?}" (debug).
#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace telvik {

template <typename T>
concept Formattable = requires(const T& v, std::string& out) {
    v.fmt_display(out);
    v.fmt_debug(out);
};

// Debug form of a text: quoted, with quotes, backslashes and control characters escaped.
void debug_str(std::string& out, std::string_view text);
inline std::string debug_str(std::string_view text) {
    std::string out;
    debug_str(out, text);
    return out;
}

// Bounds peer-supplied text for an error or log line: at most `max` bytes, line breaks and
// other control characters escaped, so it can never forge a line of its own.
std::string bounded_text(std::string_view text, std::size_t max = 256);

template <Formattable T>
std::string to_display(const T& v) {
    std::string out;
    v.fmt_display(out);
    return out;
}
template <Formattable T>
std::string to_debug(const T& v) {
    std::string out;
    v.fmt_debug(out);
    return out;
}

// Debug form of an optional: "None" or "Some(...)".
template <Formattable T>
void debug_optional(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    v->fmt_debug(out);
    out += ')';
}

namespace detail {
struct FormatSpec {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#')
            ++it;
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
};
}  // namespace detail

}  // namespace telvik

template <telvik::Formattable T>
struct fmt::formatter<T> : telvik::detail::FormatSpec {
    template <typename Ctx>
    auto format(const T& v, Ctx& ctx) const {
        std::string s;
        if (debug)
            v.fmt_debug(s);
        else
            v.fmt_display(s);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
