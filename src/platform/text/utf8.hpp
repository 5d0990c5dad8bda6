#pragma once
// UTF-8 checks and lossy decoding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte of the first ill-formed sequence, or nullopt when well-formed.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// Decodes the bytes, replacing each maximal ill-formed subpart with one U+FFFD (the Unicode
// "substitution of maximal subparts" practice): "\xF0\x9F\x98" gives one U+FFFD, "\xC0\xAF" two.
std::string from_utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos`: the scalar value and the length of the sequence, or nullopt
// and the length of the maximal ill-formed subpart (at least 1) when the bytes there are invalid.
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length = 0;
};
Decoded decode_utf8(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of a scalar value (surrogates and values beyond U+10FFFF give U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace platform::text
