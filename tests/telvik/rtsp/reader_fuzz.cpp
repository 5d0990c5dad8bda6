// Fuzz target for the RTSP reader: the same bytes, fed whole and in pieces whose sizes come
// from the first input byte, must give the same messages and the same error, and the reader
// must never hold more than its bound. Built with libFuzzer by `scripts/fuzz reader`; the unit
// suite replays the seed corpus in reader_corpus/ and a fixed-seed stream of mutations.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telvik/rtsp/parse_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::uint8_t seed = data[0];
    constexpr std::uint64_t kMax = 1 << 20;
    const auto whole =
        telvik_test::feed_chunks(input, std::vector<std::size_t>{input.size()}, kMax);
    const auto chunked = telvik_test::feed_chunks(
        input, telvik_test::random_chunks(input.size(), seed, 1 + seed % 23), kMax);
    if (whole.messages != chunked.messages || whole.error != chunked.error)
        std::abort();
    if (chunked.left > kMax + 23)
        std::abort();
    return 0;
}
