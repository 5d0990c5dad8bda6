#pragma once
// Small helpers shared by the audio, JPEG and metadata depacketizers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

namespace telvik::codec::common {

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// A broken caller invariant (a push before everything was pulled): no input can reach it.
[[noreturn]] inline void invariant_failed(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

inline std::uint16_t add_loss(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 0xFFFF));
}

}  // namespace telvik::codec::common
