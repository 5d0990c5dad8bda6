#include "telvik/hex.hpp"

#include <iterator>

namespace telvik::hex {

namespace {

void trailer(std::string& out, std::size_t len, std::size_t shown) {
    if (len > shown)
        fmt::format_to(std::back_inserter(out), "\n... {} (0x{:x}) bytes not shown ...",
                       len - shown, len - shown);
}

const char* separator(std::size_t i) {
    return (i > 0 && i % 4 == 0) ? "  " : " ";
}

}  // namespace

void LimitedHex::fmt_debug(std::string& out) const {
    auto it = std::back_inserter(out);
    const std::size_t len = bytes.size();
    fmt::format_to(it, "Length: {} (0x{:x}) bytes\n", len, len);
    if (len == 0)
        return;
    const std::size_t shown = std::min(len, max);
    const std::uint64_t last = shown <= 16 ? shown : shown - 16;
    const int width = last >= (std::uint64_t{1} << 32) ? 16
                      : last >= 0x1000000              ? 8
                      : last >= 0x10000                ? 6
                                                       : 4;
    for (std::size_t row = 0; row < shown; row += 16) {
        if (row > 0)
            out += '\n';
        fmt::format_to(it, "{:0{}x}:  ", row, width);
        const std::size_t n = std::min<std::size_t>(16, shown - row);
        for (std::size_t i = 0; i < n; ++i)
            fmt::format_to(it, "{}{:02x}", separator(i), bytes[row + i]);
        for (std::size_t i = n; i < 16; ++i) {
            out += separator(i);
            out += "  ";
        }
        out += "   ";
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = bytes[row + i];
            out += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
        }
    }
    trailer(out, len, shown);
}

void LimitedHex::fmt_display(std::string& out) const {
    const std::size_t shown = std::min(bytes.size(), max);
    for (std::size_t i = 0; i < shown; ++i)
        fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    trailer(out, bytes.size(), shown);
}

}  // namespace telvik::hex
