#pragma once
// The unit suite's stand-in for a fuzzer: a target's seed corpus, and a fixed-seed stream of
// mutations of it (byte flips, inserted separators, cuts, truncations), so every unit run
// fuzzes the target a little and the same way each time.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace telvik_test {

// Files of tests/<dir>, sorted by content.
inline std::vector<std::string> fuzz_corpus(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(
             std::filesystem::path(QELVOR_SOURCE_DIR) / "tests" / dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Mutator {
  public:
    // `specials`: bytes that mean something to the target, inserted and written over.
    Mutator(std::uint32_t seed, std::string specials)
        : rng_(seed), specials_(std::move(specials)) {}

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    // One to `max_edits` edits of `s`; the first byte (a target's selector) is redrawn too.
    std::string mutate(std::string s, int max_edits = 6) {
        const int edits = 1 + static_cast<int>(pick(static_cast<std::size_t>(max_edits)));
        for (int e = 0; e < edits && s.size() > 1; ++e) {
            const std::size_t at = 1 + pick(s.size() - 1);
            switch (pick(7)) {
                case 0:
                    s[at] = special();
                    break;
                case 1:
                    s.insert(at, 1, special());
                    break;
                case 2:
                    s.erase(at, 1 + pick(16));
                    break;
                case 3:
                    s[at] = static_cast<char>(rng_());
                    break;
                case 4: {  // repeat a piece
                    const std::size_t n = 1 + pick(std::min<std::size_t>(64, s.size() - at));
                    s.insert(at, s.substr(at, n));
                    break;
                }
                case 5: {  // move a piece elsewhere
                    const std::size_t n = 1 + pick(std::min<std::size_t>(32, s.size() - at));
                    const std::string piece = s.substr(at, n);
                    s.erase(at, n);
                    s.insert(1 + pick(s.size()), piece);
                    break;
                }
                default:
                    s.resize(at);
                    break;
            }
        }
        if (!s.empty())
            s[0] = static_cast<char>(rng_());
        return s;
    }

  private:
    char special() { return specials_[pick(specials_.size())]; }
    std::mt19937 rng_;
    std::string specials_;
};

inline const std::uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace telvik_test
