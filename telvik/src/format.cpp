#include "telvik/format.hpp"

namespace telvik {

namespace {

// Escapes one byte as the debug form of a text does; returns false for bytes kept as they are.
bool escape_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\0':
            out += "\\0";
            return true;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7f) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        return true;
    }
    return false;
}

}  // namespace

void debug_str(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (!escape_byte(out, c)) {
            out += ch;
        }
    }
    out += '"';
}

std::string bounded_text(std::string_view text, std::size_t max) {
    std::size_t n = std::min(text.size(), max);
    // Don't cut a UTF-8 sequence in two.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
            --n;
    }
    std::string out;
    out.reserve(n + 16);
    for (char ch : text.substr(0, n)) {
        if (!escape_byte(out, static_cast<unsigned char>(ch)))
            out += ch;
    }
    if (n < text.size())
        fmt::format_to(std::back_inserter(out), "... ({} more bytes)", text.size() - n);
    return out;
}

}  // namespace telvik
