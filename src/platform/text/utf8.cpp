#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {
bool in(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}
}  // namespace

Decoded decode_utf8(std::string_view bytes, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char b0 = at(pos);
    if (b0 < 0x80)
        return {char32_t{b0}, 1};

    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (in(b0, 0xC2, 0xDF)) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0, cp = b0 & 0x0F;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
        need = 2, cp = b0 & 0x0F;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F, cp = b0 & 0x0F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90, cp = b0 & 0x07;
    } else if (in(b0, 0xF1, 0xF3)) {
        need = 3, cp = b0 & 0x07;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F, cp = b0 & 0x07;
    } else {
        return {std::nullopt, 1};
    }

    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t i = pos + len;
        if (i >= bytes.size())
            return {std::nullopt, len};
        const unsigned char b = at(i);
        const bool ok = k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
        if (!ok)
            return {std::nullopt, len};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len};
}

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode_utf8(bytes, pos);
        if (!d.code_point)
            return pos;
        pos += d.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    return !utf8_error_offset(bytes).has_value();
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_utf8(bytes, pos);
        if (d.code_point) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out.append(replacement_character);
        }
        pos += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.append(replacement_character);
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.append(replacement_character);
    }
}

}  // namespace platform::text
