// Replays the payload masker's fuzz target over its seed corpus (the payload tables) and a
// fixed-seed stream of its mutations.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/payload_mask_cases.hpp"
#include "telvik/fuzz_support.hpp"

namespace payload_mask_fuzz {
std::string payload_mask_fuzz_check(const std::uint8_t* data, std::size_t size);
}

namespace payload_mask_fuzz_test {
namespace {

using telvik_test::bytes_of;

// A seed: the selector byte of the case's action, then its payload.
std::string seed_of(const payload_mask_cases::Case& c) {
    const auto& actions = payload_mask_cases::actions();
    const auto at = std::find(actions.begin(), actions.end(), c.action) - actions.begin();
    return std::string(1, static_cast<char>('0' + at)) + c.payload;
}

TEST(PayloadMaskFuzz, CorpusIsThePayloadTable) {
    const auto seeds = telvik_test::fuzz_corpus("agent/payload_mask_corpus");
    for (const auto* table : {&payload_mask_cases::cases(), &payload_mask_cases::value_cases()}) {
        for (const auto& c : *table) {
            if (c.payload.size() > 4096)
                continue;  // the large ones stay in the table only
            EXPECT_TRUE(std::binary_search(seeds.begin(), seeds.end(), seed_of(c))) << c.payload;
        }
    }
}

TEST(PayloadMaskFuzz, ReplaysSeedCorpus) {
    const auto seeds = telvik_test::fuzz_corpus("agent/payload_mask_corpus");
    ASSERT_GE(seeds.size(), 30u);
    for (const auto& s : seeds)
        EXPECT_EQ(payload_mask_fuzz::payload_mask_fuzz_check(bytes_of(s), s.size()), "") << s;
}

TEST(PayloadMaskFuzz, FixedSeedMutations) {
    const auto seeds = telvik_test::fuzz_corpus("agent/payload_mask_corpus");
    telvik_test::Mutator m(32, "\"\\'{}[],:=&@/#?% \n\tu");
    constexpr int kIterations = 20000;
    for (int i = 0; i < kIterations; ++i) {
        const auto s = m.mutate(seeds[m.pick(seeds.size())], 4);
        ASSERT_EQ(payload_mask_fuzz::payload_mask_fuzz_check(bytes_of(s), s.size()), "")
            << "iteration " << i << ": " << ::testing::PrintToString(s);
    }
}

}  // namespace
}  // namespace payload_mask_fuzz_test
