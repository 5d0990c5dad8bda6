#include "platform/json/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace platform::json::messages {

namespace {

// Shortest digits of a finite non-zero |v| and the decimal exponent of the first digit.
void shortest_digits(double v, std::string& digits, int& sci_exp) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    digits.clear();
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.')
            digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    sci_exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
}

bool needs_debug_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

// A float as error messages show it: plain decimal digits, never an exponent, always a point.
std::string float_for_message(double v) {
    if (std::isnan(v))
        return "NaN";
    std::string out;
    if (std::signbit(v))
        out.push_back('-');
    v = std::fabs(v);
    if (std::isinf(v))
        return out + "inf";
    if (v == 0)
        return out + "0.0";
    std::string digits;
    int sci_exp = 0;
    shortest_digits(v, digits, sci_exp);
    const int n = static_cast<int>(digits.size());
    const int kk = sci_exp + 1;  // digits before the decimal point
    if (kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else if (kk >= n) {
        out.append(digits);
        out.append(static_cast<std::size_t>(kk - n), '0');
        out.append(".0");
    } else {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    }
    return out;
}

// A string as error messages quote it: in double quotes, with backslash escapes.
std::string quoted_for_message(std::string_view s) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto d = text::decode_utf8(s, pos);
        const char32_t c = d.code_point.value_or(0xFFFD);
        switch (c) {
            case U'\0':
                out.append("\\0");
                break;
            case U'\t':
                out.append("\\t");
                break;
            case U'\r':
                out.append("\\r");
                break;
            case U'\n':
                out.append("\\n");
                break;
            case U'\\':
                out.append("\\\\");
                break;
            case U'"':
                out.append("\\\"");
                break;
            default:
                if (needs_debug_escape(c)) {
                    out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
                } else if (d.code_point) {
                    out.append(s.substr(pos, d.length));
                } else {
                    out.append(text::replacement_character);
                }
        }
        pos += d.length;
    }
    out.push_back('"');
    return out;
}

// Line and byte column of the byte before `index` (column 0 at a line's start).
Error error_at(std::string_view text, std::size_t index, std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(index, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error(std::move(message), line, end - line_start);
}

Error data_error(std::string message) {
    return Error(std::move(message));
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
    return data_error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
    return data_error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

}  // namespace platform::json::messages
