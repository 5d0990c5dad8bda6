#pragma once
// Bounded hex dump of bytes for error and log texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "telvik/format.hpp"

namespace telvik::hex {

struct LimitedHex {
    std::span<const std::uint8_t> bytes;
    std::size_t max;

    // "Length: N (0xN) bytes", then rows of 16 ("0000:   xx xx ..   chars"), then
    // "... N (0xN) bytes not shown ..." when longer than max. "{:#?}" gives the same.
    void fmt_debug(std::string& out) const;
    // Contiguous hex pairs of the first max bytes, then the same trailer.
    void fmt_display(std::string& out) const;
};

}  // namespace telvik::hex
