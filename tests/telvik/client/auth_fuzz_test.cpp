// Replays the WWW-Authenticate fuzz target's seed corpus and a fixed-seed stream of its
// mutations.
#include <gtest/gtest.h>

#include "telvik/fuzz_support.hpp"

namespace telvik_fuzz {
std::string auth_fuzz_check(const std::uint8_t* data, std::size_t size, bool* answered);
}

// A namespace of its own: test files are compiled several to a unit.
namespace auth_fuzz_test {
namespace {

using telvik_test::bytes_of;

TEST(AuthFuzz, ReplaysSeedCorpus) {
    const auto seeds = telvik_test::fuzz_corpus("telvik/client/auth_corpus");
    ASSERT_GE(seeds.size(), 8u);
    std::size_t answered = 0;
    for (const auto& s : seeds) {
        bool ok = false;
        EXPECT_EQ(telvik_fuzz::auth_fuzz_check(bytes_of(s), s.size(), &ok), "") << s;
        answered += ok;
    }
    EXPECT_GE(answered, seeds.size() / 2);
    EXPECT_LT(answered, seeds.size());
}

TEST(AuthFuzz, FixedSeedMutations) {
    const auto seeds = telvik_test::fuzz_corpus("telvik/client/auth_corpus");
    telvik_test::Mutator m(7, std::string("\",= \\\t\n\r\x01\x7f\xff=abc") + '\0');
    std::size_t answered = 0;
    constexpr int kIterations = 10000;
    for (int i = 0; i < kIterations; ++i) {
        // The first byte is part of the value here: keep it from the seed now and then.
        auto s = seeds[m.pick(seeds.size())];
        const char first = s.empty() ? 'D' : s[0];
        s = m.mutate(s, 3);
        if (!s.empty() && m.pick(2))
            s[0] = first;
        bool ok = false;
        ASSERT_EQ(telvik_fuzz::auth_fuzz_check(bytes_of(s), s.size(), &ok), "")
            << "iteration " << i << ": " << ::testing::PrintToString(s);
        answered += ok;
    }
    EXPECT_GT(answered, kIterations / 20);
}

}  // namespace
}  // namespace auth_fuzz_test
