// Replays the reader's seed corpus through the fuzz target and runs a fixed-seed stream of
// mutations of it, so every unit run fuzzes the reader a little.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A namespace of its own: test files are compiled several to a unit.
namespace reader_fuzz_test {
namespace {

std::vector<std::string> corpus() {
    std::vector<std::string> out;
    const std::filesystem::path dir =
        std::filesystem::path(QELVOR_SOURCE_DIR) / "tests/telvik/rtsp/reader_corpus";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

int run(const std::string& s) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ReaderFuzz, ReplaysSeedCorpus) {
    const auto seeds = corpus();
    ASSERT_GE(seeds.size(), 8u);
    for (const auto& s : seeds)
        EXPECT_EQ(run(s), 0);
}

TEST(ReaderFuzz, FixedSeedMutations) {
    const auto seeds = corpus();
    std::mt19937 rng(20240501);
    const char specials[] = {'\r', '\n', '$', ':', ' ', '\t', '*', '\0', '\x7f', '\xff', '0', '9'};
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits && s.size() > 1; ++e) {
            const std::size_t at = 1 + pick(s.size() - 1);
            switch (pick(5)) {
                case 0:
                    s[at] = specials[pick(sizeof specials)];
                    break;
                case 1:
                    s.insert(at, 1, specials[pick(sizeof specials)]);
                    break;
                case 2:
                    s.erase(at, 1 + pick(8));
                    break;
                case 3:
                    s[at] = static_cast<char>(rng());
                    break;
                default:
                    s.resize(at);
                    break;
            }
        }
        s[0] = static_cast<char>(rng());
        ASSERT_EQ(run(s), 0) << "iteration " << iter;
    }
}

}  // namespace
}  // namespace reader_fuzz_test
