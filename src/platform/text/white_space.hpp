#pragma once
// Trimming by the Unicode White_Space property (not isspace: U+0085, U+00A0, U+2000..U+200A,
// U+3000 and the others count too, while U+200B and U+FEFF do not).
#include <string_view>

namespace platform::text {

bool is_white_space(char32_t code_point);

// Views of UTF-8 text without its leading / trailing / surrounding white space. Ill-formed bytes
// count as non-white-space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace platform::text
