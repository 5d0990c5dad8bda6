// Replays the DESCRIBE fuzz target's seed corpus and a fixed-seed stream of its mutations.
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "telvik/fuzz_support.hpp"

namespace telvik_fuzz {
std::string sdp_fuzz_check(const std::uint8_t* data, std::size_t size, bool* parsed);
}

// A namespace of its own: test files are compiled several to a unit.
namespace sdp_fuzz_test {
namespace {

using telvik_test::bytes_of;

// Warnings about unparseable streams are formatted (the trace level is on) but go nowhere.
struct QuietLog {
    QuietLog() {
        platform::log::init("trace", "never");
        platform::log::set_sink([](std::string_view) {});
    }
    ~QuietLog() {
        platform::log::set_sink(nullptr);
        platform::log::init("info", "never");
    }
};

TEST(SdpFuzz, ReplaysSeedCorpus) {
    QuietLog quiet;
    const auto seeds = telvik_test::fuzz_corpus("telvik/client/sdp_corpus");
    ASSERT_GE(seeds.size(), 8u);
    std::size_t parsed = 0;
    for (const auto& s : seeds) {
        bool ok = false;
        EXPECT_EQ(telvik_fuzz::sdp_fuzz_check(bytes_of(s), s.size(), &ok), "") << s;
        parsed += ok;
    }
    // The corpus holds presentations as well as refusals.
    EXPECT_GE(parsed, seeds.size() / 2);
    EXPECT_LT(parsed, seeds.size());
}

TEST(SdpFuzz, FixedSeedMutations) {
    QuietLog quiet;
    const auto seeds = telvik_test::fuzz_corpus("telvik/client/sdp_corpus");
    telvik_test::Mutator m(20261216, std::string("\r\n=:/ *;,+-0987\x7f\xff\t") + '\0');
    std::size_t parsed = 0;
    constexpr int kIterations = 6000;
    for (int i = 0; i < kIterations; ++i) {
        const auto s = m.mutate(seeds[m.pick(seeds.size())]);
        bool ok = false;
        ASSERT_EQ(telvik_fuzz::sdp_fuzz_check(bytes_of(s), s.size(), &ok), "")
            << "iteration " << i << ": " << ::testing::PrintToString(s);
        parsed += ok;
    }
    // Mutations that still parse keep the deeper paths (streams, parameter sets) in play.
    EXPECT_GT(parsed, kIterations / 10);
}

}  // namespace
}  // namespace sdp_fuzz_test
