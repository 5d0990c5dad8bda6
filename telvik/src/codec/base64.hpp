#pragma once
// Strict Base64 decoding (RFC 4648 standard alphabet, canonical padding).
// Cameras' sprop-parameter-sets must decode exactly; anything else is refused.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace telvik::codec::base64 {

// Decodes `text`; nothing on a character outside the alphabet, a length that is not a
// multiple of 4, misplaced or missing padding, or non-zero bits in the final group.
// The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace telvik::codec::base64
