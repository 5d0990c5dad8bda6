#pragma once
// Raw protocol bytes rendered for error texts: printable ASCII as is, the rest escaped.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telvik::mostly_ascii {

struct MostlyAscii {
    std::span<const std::uint8_t> bytes;
    // Line feeds as "\n" (set) or raw (clear, e.g. to keep an SDP body readable).
    bool escape_newline = true;

    // Quoted; CR as "\r", other bytes outside 0x20..0x7E as "\xHH" (upper-case hex).
    void fmt_debug(std::string& out) const;
    void fmt_display(std::string& out) const { fmt_debug(out); }
};

inline MostlyAscii mostly_ascii(std::string_view text, bool escape_newline = true) {
    return {{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, escape_newline};
}

}  // namespace telvik::mostly_ascii

#include "telvik/format.hpp"
