#include "platform/text/white_space.hpp"

#include "platform/text/utf8.hpp"

namespace platform::text {

bool is_white_space(char32_t c) {
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85)
        return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_utf8(text, pos);
        if (!d.code_point || !is_white_space(*d.code_point))
            break;
        pos += d.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Forward scan: the end of the last non-white code point (or ill-formed part).
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < text.size()) {
        const Decoded d = decode_utf8(text, pos);
        pos += d.length;
        if (!d.code_point || !is_white_space(*d.code_point))
            keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

}  // namespace platform::text
