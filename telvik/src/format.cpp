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

namespace detail {

namespace {
// A nested value's lines after its first, indented with the item that holds it.
void append_nested(std::string& out, std::string_view text) {
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
}
}  // namespace

void DebugItems::item(std::string_view open, const std::string* key, std::string_view value) {
    if (!any_) {
        out_ += open;
        if (pretty_)
            out_ += '\n';
    } else if (!pretty_) {
        out_ += ", ";
    }
    any_ = true;
    if (!pretty_) {
        if (key) {
            out_ += *key;
            out_ += ": ";
        }
        out_ += value;
        return;
    }
    out_ += "    ";
    if (key) {
        append_nested(out_, *key);
        out_ += ": ";
    }
    append_nested(out_, value);
    out_ += ",\n";
}

void DebugItems::end(std::string_view close, std::string_view empty) {
    out_ += any_ ? close : empty;
}

}  // namespace detail

}  // namespace telvik
