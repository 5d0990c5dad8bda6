#pragma once
// ASCII text helpers for protocol and /proc texts: trimming by a named set of white-space bytes,
// whole-text decimal and hexadecimal integers with range checks, and token splitting. The sets
// differ on purpose: each protocol or file format has its own idea of white space.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform::text::ascii {

// A set of ASCII bytes; bytes >= 0x80 are never members.
class CharSet {
  public:
    consteval explicit CharSet(std::string_view members) {
        for (char c : members)
            bits_[static_cast<unsigned char>(c) >> 6] |= std::uint64_t{1} << (c & 63);
    }
    constexpr bool contains(char c) const {
        const auto u = static_cast<unsigned char>(c);
        return u < 128 && (bits_[u >> 6] >> (u & 63)) & 1;
    }

  private:
    std::uint64_t bits_[2]{};
};

// Blank and tab: log filter directives, HTTP optional white space before a value.
inline constexpr CharSet kBlanks{" \t"};
// Blank, tab, CR and LF: RTP-Info entries, the end of an HTTP header value.
inline constexpr CharSet kBlanksAndLineEnds{" \t\r\n"};
// What isspace() takes in the C locale: /proc and os-release texts, RTSP header parameters.
inline constexpr CharSet kCSpace{" \t\n\v\f\r"};
// SDP separators in format lists: the C set without vertical tab.
inline constexpr CharSet kSdpSpace{" \t\n\f\r"};
// The blank alone: SDP fields.
inline constexpr CharSet kBlank{" "};
// The CR left at the end of a line split at LF.
inline constexpr CharSet kCarriageReturn{"\r"};

constexpr std::string_view trim_start(std::string_view s, CharSet set) {
    while (!s.empty() && set.contains(s.front()))
        s.remove_prefix(1);
    return s;
}
constexpr std::string_view trim_end(std::string_view s, CharSet set) {
    while (!s.empty() && set.contains(s.back()))
        s.remove_suffix(1);
    return s;
}
constexpr std::string_view trim(std::string_view s, CharSet set) {
    return trim_end(trim_start(s, set), set);
}

// Whether one leading "+" is taken before the digits. A sign after it is never taken.
enum class Plus : bool { rejected, allowed };

namespace detail {
template <std::integral T>
std::optional<T> parse_integer(std::string_view s, int base, Plus plus) {
    if (plus == Plus::allowed && !s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-')
            return std::nullopt;
    }
    if (s.empty())
        return std::nullopt;
    T v{};
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v, base);
    if (ec != std::errc() || p != end)
        return std::nullopt;
    return v;
}
}  // namespace detail

// The whole text as a decimal integer of T: digits only (a "-" first for signed T), leading
// zeros allowed; empty text, any other byte or a value outside T gives nullopt.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view s, Plus plus = Plus::rejected) {
    return detail::parse_integer<T>(s, 10, plus);
}

// The whole text as hexadecimal digits (either case, no "0x") of an unsigned T.
template <std::unsigned_integral T>
std::optional<T> parse_hex(std::string_view s, Plus plus = Plus::rejected) {
    return detail::parse_integer<T>(s, 16, plus);
}

// The next token of `rest` after any separators; `rest` then starts at the separator that ended
// it (or is empty). Empty when only separators were left.
constexpr std::string_view next_token(std::string_view& rest, CharSet separators) {
    rest = trim_start(rest, separators);
    std::size_t n = 0;
    while (n < rest.size() && !separators.contains(rest[n]))
        ++n;
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
}

// Calls f with each non-empty token between separators, in order.
template <typename F>
constexpr void for_each_token(std::string_view text, CharSet separators, F&& f) {
    for (auto token = next_token(text, separators); !token.empty();
         token = next_token(text, separators))
        f(token);
}

}  // namespace platform::text::ascii
