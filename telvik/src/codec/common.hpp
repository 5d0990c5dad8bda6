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

}  // namespace telvik::codec::common
