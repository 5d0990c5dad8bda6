#pragma once
// Standard reason phrases of HTTP status codes, and the "401 Unauthorized" display form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The standard phrase of a status code; none for codes without one.
std::optional<std::string_view> reason_phrase(std::uint16_t code);

// The three-digit code, a blank and the phrase ("404 Not Found"); a code without a standard
// phrase shows "<unknown status code>" after the code.
std::string status_display(std::uint16_t code);

}  // namespace platform::http
