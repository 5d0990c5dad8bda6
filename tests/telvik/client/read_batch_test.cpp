#include "client/read_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// A namespace of its own: test files are compiled several to a unit.
namespace read_batch_test {
namespace {

using telvik::client::ReadBatcher;
using namespace std::chrono_literals;

struct Step {
    std::uint64_t bytes;  // arrived since the previous wait
    ReadBatcher::Clock::duration after;
    bool reply_awaited;
};

// The low-water marks of consecutive waits.
std::vector<int> marks(ReadBatcher& b, const std::vector<Step>& steps) {
    ReadBatcher::Clock::time_point now{};
    std::uint64_t received = 1000;  // the replies before PLAY
    std::vector<int> out;
    for (const Step& s : steps) {
        received += s.bytes;
        now += s.after;
        out.push_back(b.before_wait(received, now, s.reply_awaited));
    }
    return out;
}

std::vector<Step> steady(std::uint64_t bytes, ReadBatcher::Clock::duration every, int n) {
    return std::vector<Step>(static_cast<std::size_t>(n), Step{bytes, every, false});
}

TEST(ReadBatcher, MarkFollowsTheRateOverTheInterval) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int low, high;  // the last mark
    };
    const Case cases[] = {
        // 6 Mbit/s read 30 KiB at a time: 25 ms of it is about 18.75 KB.
        {"6 Mbit/s", steady(30'000, 40ms, 30), 18'000, 19'500},
        {"64 kbit/s", steady(800, 100ms, 30), 190, 210},
        {"faster than the largest mark", steady(1'000'000, 10ms, 30), ReadBatcher::kMaxLowWater,
         ReadBatcher::kMaxLowWater},
        {"nothing arrives", steady(0, 100ms, 5), 1, 1},
    };
    for (const Case& c : cases) {
        ReadBatcher b(25ms);
        const auto m = marks(b, c.steps);
        EXPECT_EQ(m.front(), 1) << c.name << ": no rate is known before the first batch";
        EXPECT_GE(m.back(), c.low) << c.name;
        EXPECT_LE(m.back(), c.high) << c.name;
    }
}

TEST(ReadBatcher, RepliesAndSlowdownsAreNotHeldBack) {
    ReadBatcher b(25ms);
    auto steps = steady(30'000, 40ms, 20);
    steps.push_back({30'000, 40ms, true});   // a keepalive's reply is awaited
    steps.push_back({30'000, 40ms, false});  // answered: batches again at the learnt rate
    for (int i = 0; i < 6; ++i)
        steps.push_back({0, b.max_wait(), false});  // the camera went quiet
    const auto m = marks(b, steps);
    EXPECT_EQ(m[20], 1);
    EXPECT_GT(m[21], 15'000);
    // Each quiet wait ends after max_wait() and lowers the mark by a quarter.
    for (std::size_t i = 22; i < m.size(); ++i)
        EXPECT_LE(m[i], m[i - 1] * 3 / 4 + 1) << i;
    EXPECT_EQ(b.max_wait(), 100ms);
}

TEST(ReadBatcher, OffWakesAtTheFirstByte) {
    ReadBatcher b(0ms);
    EXPECT_FALSE(b.enabled());
    for (int m : marks(b, steady(30'000, 40ms, 5)))
        EXPECT_EQ(m, 1);
}

}  // namespace
}  // namespace read_batch_test
