#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using platform::log::Level;

TEST(Log, LineFormat) {
    const std::string line =
        platform::log::format_line(Level::info, "mqtt::manager", "hello", false);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  mqtt::manager\] hello\n)")))
        << line;
    const std::string warn = platform::log::format_line(Level::warn, "x", "m", false);
    EXPECT_NE(warn.find("Z WARN  x] m"), std::string::npos);
    const std::string err = platform::log::format_line(Level::error, "x", "m", false);
    EXPECT_NE(err.find("Z ERROR x] m"), std::string::npos);
}

TEST(Log, FilterLongestPrefixWins) {
    platform::log::init("info,mqtt=warn,mqtt::manager=debug,telvik=trace", "never");
    struct Case {
        Level level;
        const char* target;
        bool on;
    };
    const Case cases[] = {
        {Level::info, "qelvor_client", true},    {Level::debug, "qelvor_client", false},
        {Level::debug, "mqtt::manager", true},   {Level::trace, "mqtt::manager", false},
        {Level::info, "mqtt::publisher", false}, {Level::warn, "mqtt::publisher", true},
        {Level::trace, "telvik::client", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::log::enabled(c.level, c.target), c.on) << c.target;

    platform::log::init("mqtt::manager=debug", "never");
    EXPECT_FALSE(platform::log::enabled(Level::error, "qelvor_client"));
    EXPECT_TRUE(platform::log::enabled(Level::debug, "mqtt::manager"));
    platform::log::init("", "never");
    EXPECT_TRUE(platform::log::enabled(Level::error, "x"));
    EXPECT_FALSE(platform::log::enabled(Level::warn, "x"));
    platform::log::init("info", "never");
}

}  // namespace
