#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ascii = platform::text::ascii;

// Each caller keeps its own idea of white space; the sets differ exactly where the formats do.
TEST(AsciiText, WhiteSpaceSetsDiffer) {
    struct Case {
        const char* name;
        ascii::CharSet set;
        std::string members;
    };
    const Case cases[] = {
        {"blanks", ascii::kBlanks, " \t"},
        {"blanks and line ends", ascii::kBlanksAndLineEnds, " \t\r\n"},
        {"C space", ascii::kCSpace, " \t\n\v\f\r"},
        {"SDP space", ascii::kSdpSpace, " \t\n\f\r"},
        {"blank", ascii::kBlank, " "},
        {"carriage return", ascii::kCarriageReturn, "\r"},
    };
    for (const auto& c : cases) {
        std::string found;
        for (int b = 0; b < 256; ++b)
            if (c.set.contains(static_cast<char>(b)))
                found.push_back(static_cast<char>(b));
        std::string expected = c.members;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.name;
    }
    const std::string_view text = "\v\f x \r\n";
    EXPECT_EQ(ascii::trim(text, ascii::kCSpace), "x");
    EXPECT_EQ(ascii::trim(text, ascii::kSdpSpace), "\v\f x");
    EXPECT_EQ(ascii::trim(text, ascii::kBlanksAndLineEnds), "\v\f x");
    EXPECT_EQ(ascii::trim(text, ascii::kBlanks), "\v\f x \r\n");
    EXPECT_EQ(ascii::trim_start(" \tx\t ", ascii::kBlanks), "x\t ");
    EXPECT_EQ(ascii::trim_end(" \tx\t ", ascii::kBlanks), " \tx");
    EXPECT_EQ(ascii::trim("\r\r", ascii::kCarriageReturn), "");
    // Non-ASCII bytes (here U+00A0) are never white space.
    EXPECT_EQ(ascii::trim("\xC2\xA0x", ascii::kCSpace), "\xC2\xA0x");
}

TEST(AsciiText, DecimalAndHex) {
    using ascii::Plus;
    struct Case {
        std::string in;
        Plus plus;
        std::optional<std::uint32_t> u32;
        std::optional<std::int32_t> i32;
        std::optional<std::uint8_t> u8;
        std::optional<std::uint32_t> hex32;
    };
    const Case cases[] = {
        {"0", Plus::rejected, 0, 0, 0, 0},
        {"255", Plus::rejected, 255, 255, 255, 0x255},
        {"256", Plus::rejected, 256, 256, std::nullopt, 0x256},
        {"000000000000000000000042", Plus::rejected, 42, 42, 42, 0x42},
        {"4294967295", Plus::rejected, 4294967295u, std::nullopt, std::nullopt, std::nullopt},
        {"4294967296", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"2147483647", Plus::rejected, 2147483647u, 2147483647, std::nullopt, std::nullopt},
        {"-2147483648", Plus::rejected, std::nullopt, INT32_MIN, std::nullopt, std::nullopt},
        {"-2147483649", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"+7", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"+7", Plus::allowed, 7, 7, 7, 7},
        {"+", Plus::allowed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"++7", Plus::allowed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"+-7", Plus::allowed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"-0", Plus::rejected, std::nullopt, 0, std::nullopt, std::nullopt},
        {"", Plus::allowed, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {" 1", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"1 ", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"ffFFffFF", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, 0xffffffffu},
        {"100000000", Plus::rejected, 100000000, 100000000, std::nullopt, std::nullopt},
        {"0x1", Plus::rejected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::parse_decimal<std::uint32_t>(c.in, c.plus), c.u32) << c.in;
        EXPECT_EQ(ascii::parse_decimal<std::int32_t>(c.in, c.plus), c.i32) << c.in;
        EXPECT_EQ(ascii::parse_decimal<std::uint8_t>(c.in, c.plus), c.u8) << c.in;
        EXPECT_EQ(ascii::parse_hex<std::uint32_t>(c.in, c.plus), c.hex32) << c.in;
    }
    EXPECT_EQ(ascii::parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ascii::parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(AsciiText, Tokens) {
    struct Case {
        std::string in;
        ascii::CharSet separators;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"", ascii::kCSpace, {}},
        {" \t ", ascii::kCSpace, {}},
        {"8 0 sda 1 2", ascii::kCSpace, {"8", "0", "sda", "1", "2"}},
        {"\va\f\fb\n", ascii::kCSpace, {"a", "b"}},
        {"\va\f\fb\n", ascii::kSdpSpace, {"\va", "b"}},
        {"video  9 RTP/AVP\t96", ascii::kBlank, {"video", "9", "RTP/AVP\t96"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        ascii::for_each_token(c.in, c.separators, [&](std::string_view t) { got.emplace_back(t); });
        EXPECT_EQ(got, c.tokens) << c.in;
    }
    std::string_view rest = "  m=video 9";
    EXPECT_EQ(ascii::next_token(rest, ascii::kBlank), "m=video");
    EXPECT_EQ(rest, " 9");
    EXPECT_EQ(ascii::next_token(rest, ascii::kBlank), "9");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(ascii::next_token(rest, ascii::kBlank), "");
}

}  // namespace
