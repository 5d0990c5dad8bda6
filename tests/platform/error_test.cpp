#include "platform/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
