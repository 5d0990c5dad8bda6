#pragma once
// The texts of the JSON reader's errors: the fixed messages, and values quoted as the messages
// show them. Internal to the reader (reader.cpp, tokenizer.hpp).
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"

namespace platform::json::messages {

inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

// A float as error messages show it: plain decimal digits, never an exponent, always a point.
std::string float_for_message(double v);
// A string as error messages quote it: in double quotes, with backslash escapes.
std::string quoted_for_message(std::string_view s);

// Line and byte column of the byte before `index` (column 0 at a line's start).
Error error_at(std::string_view text, std::size_t index, std::string message);

// An error of the data (type, value, field), without position.
Error data_error(std::string message);
// "invalid type: <unexpected>, expected <expected>"
Error invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
Error invalid_value(std::string_view unexpected, std::string_view expected);

}  // namespace platform::json::messages
