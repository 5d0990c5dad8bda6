#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

using platform::Error;

TEST(ChainedError, FormsOfTheChain) {
    struct Case {
        Error error;
        std::string display, alternate, debug;
    };
    const Case cases[] = {
        {Error("plain"), "plain", "plain", "plain"},
        {Error("inner").context("outer"), "outer", "outer: inner",
         "outer\n\nCaused by:\n    inner"},
        {Error("root").context("middle").context("top"), "top", "top: middle: root",
         "top\n\nCaused by:\n    0: middle\n    1: root"},
        // Built without a message (as std::expected may default one): every form is empty.
        {Error(), "", "", ""},
        {Error().context("outer"), "outer", "outer", "outer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.alternate(), c.alternate);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:#}", c.error), c.alternate);
    }
}

[[maybe_unused]] platform::Result<int> failing() {
    return platform::fail("refused");
}

// A result of bool copied or moved stays the result it was: std::expected would otherwise take
// it for the value, through its own operator bool.
TEST(CheckedResult, ABoolResultCopiedOrMovedKeepsItsError) {
    const platform::Result<bool> refused = platform::fail("refused");
    std::optional<platform::Result<bool>> held;
    held.emplace(refused);
    ASSERT_FALSE(held->has_value());
    platform::Result<bool> moved(std::move(*held));
    ASSERT_FALSE(moved.has_value());
    platform::Result<bool> assigned = true;
    assigned = std::move(moved);
    ASSERT_FALSE(assigned.has_value());
    EXPECT_EQ(assigned.error().display(), "refused");
    EXPECT_FALSE(refused.has_value());
}

// Where results carry a checked flag (the sanitizer build), an error that nobody looked at ends
// the process where it is destroyed; looking, moving it on or discarding it on purpose does not.
TEST(CheckedResult, AnErrorNobodyLookedAtAborts) {
#ifndef QELVOR_CHECKED_RESULTS
    GTEST_SKIP() << "results carry no checked flag in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ (void)failing(); }, "destroyed without being looked at");
    EXPECT_DEATH(
        {
            auto r = failing();
            r = platform::Result<int>(1);  // overwrites the unseen error
            EXPECT_TRUE(r.has_value());
        },
        "destroyed without being looked at");
    EXPECT_DEATH(
        {
            auto r = failing();
            auto copy = r;  // the copy carries the duty on, and is dropped
        },
        "destroyed without being looked at");

    EXPECT_FALSE(failing());
    EXPECT_EQ(failing().error().display(), "refused");
    EXPECT_EQ(failing().value_or(7), 7);
    failing().discard();
    platform::discard(failing());
    std::optional<platform::Result<int>> kept;
    {
        auto r = failing();
        kept.emplace(std::move(r));  // moved on: the moved-from one owes nothing
    }
    EXPECT_FALSE(kept->has_value());
    const platform::Result<int> fine = 3;  // a value needs no look
#endif
}

}  // namespace
