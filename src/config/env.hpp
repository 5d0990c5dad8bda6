#pragma once
// Reading the process environment as UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config::env {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> var(const char* name);

// The variable as a decimal number from 1 to `max`; nullopt otherwise (test hooks for periods).
std::optional<std::uint64_t> positive(const char* name, std::uint64_t max);

}  // namespace config::env
