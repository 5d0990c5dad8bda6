#include "telvik/mostly_ascii.hpp"

#include <fmt/format.h>

#include <iterator>

namespace telvik::mostly_ascii {

void MostlyAscii::fmt_debug(std::string& out) const {
    out.reserve(out.size() + bytes.size() + 2);
    out += '"';
    for (std::uint8_t b : bytes) {
        if (b == '\n' && escape_newline) {
            out += "\\n";
        } else if (b == '\n') {
            out += '\n';
        } else if (b == '\r') {
            out += "\\r";
        } else if (b >= 0x20 && b <= 0x7e) {
            out += static_cast<char>(b);
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", b);
        }
    }
    out += '"';
}

}  // namespace telvik::mostly_ascii
