// The back-off steps and the retry deadline as pure functions.
#include "event/reconciler/schedule.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using event::reconciler::AppBackoff;
using event::reconciler::BackoffMap;
using event::reconciler::Clock;
namespace r = event::reconciler;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(ReconcilerSchedule, BackoffDelays) {
    const struct {
        std::optional<std::uint32_t> previous;
        std::chrono::seconds delay;
    } cases[] = {
        {std::nullopt, 30s}, {0, 30s},     {1, 60s},
        {2, 120s},           {3, 240s},    {4, 480s},
        {5, 900s},           {6, 900s},    {8, 900s},
        {9, 900s},           {1000, 900s}, {std::numeric_limits<std::uint32_t>::max(), 900s}};
    for (const auto& c : cases)
        EXPECT_EQ(r::backoff_delay(c.previous), c.delay) << c.previous.value_or(9999);
}

TEST(ReconcilerSchedule, FailuresCountUpAndSaturate) {
    AppBackoff entry = r::next_backoff(nullptr, t0);
    EXPECT_EQ(entry, (AppBackoff{1, t0 + 30s}));
    entry = r::next_backoff(&entry, t0 + 30s);
    EXPECT_EQ(entry, (AppBackoff{2, t0 + 90s}));
    entry = r::next_backoff(&entry, t0 + 90s);
    EXPECT_EQ(entry, (AppBackoff{3, t0 + 210s}));
    const AppBackoff zero{0, t0};
    EXPECT_EQ(r::next_backoff(&zero, t0), (AppBackoff{1, t0 + 30s}));
    const AppBackoff top{std::numeric_limits<std::uint32_t>::max(), t0};
    EXPECT_EQ(r::next_backoff(&top, t0), (AppBackoff{top.attempts, t0 + 900s}));
}

TEST(ReconcilerSchedule, RetryDeadlineIsTheEarliestEntryOrADayAhead) {
    BackoffMap backoff;
    EXPECT_EQ(r::retry_deadline(backoff, t0), t0 + 86400s);
    backoff["a"] = {2, t0 + 60s};
    backoff["b"] = {1, t0 + 30s};
    backoff["c"] = {5, t0 - 5s};
    EXPECT_EQ(r::retry_deadline(backoff, t0), t0 - 5s);
    backoff.erase("c");
    EXPECT_EQ(r::retry_deadline(backoff, t0), t0 + 30s);
}

TEST(ReconcilerSchedule, UndesiredEntriesAreDropped) {
    BackoffMap backoff{{"gone", {1, t0}}, {"kept", {2, t0}}, {"also gone", {3, t0}}};
    EXPECT_EQ(r::drop_undesired(backoff, {"kept", "new"}), 2u);
    EXPECT_EQ(backoff, (BackoffMap{{"kept", {2, t0}}}));
    EXPECT_EQ(r::drop_undesired(backoff, {}), 1u);
    EXPECT_TRUE(backoff.empty());
}

TEST(ReconcilerSchedule, EntriesAPassLeftDueMoveToTheirNextStep) {
    // The pass began at t0 and ended at t0 + 5 s.
    BackoffMap backoff{{"long due", {1, t0 - 100s}},
                       {"due at the start", {4, t0}},
                       {"due during the pass", {1, t0 + 2s}},
                       {"not due", {2, t0 + 50s}}};
    EXPECT_EQ(r::rearm_served(backoff, t0, t0 + 5s), 2u);
    EXPECT_EQ(backoff, (BackoffMap{{"long due", {2, t0 + 5s + 60s}},
                                   {"due at the start", {5, t0 + 5s + 480s}},
                                   {"due during the pass", {1, t0 + 2s}},
                                   {"not due", {2, t0 + 50s}}}));
    // Nothing left due at the pass's start: the deadline lies ahead.
    EXPECT_GT(r::retry_deadline(backoff, t0 + 5s), t0);
}

}  // namespace
