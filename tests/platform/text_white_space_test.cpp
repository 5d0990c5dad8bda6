// Trimming by the Unicode White_Space property.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace text = platform::text;

TEST(TextWhiteSpace, PropertyMembers) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white)
        EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Look-alikes that are not White_Space.
    const char32_t other[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21, 0x84,   0x86,
                              0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 'a',  0x1FFF, 0x200D};
    for (char32_t c : other)
        EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TextWhiteSpace, Trim) {
    struct Case {
        std::string in;
        std::string both;
        std::string start;
        std::string end;
    };
    const std::string nbsp = "\xC2\xA0";
    const std::string nel = "\xC2\x85";
    const std::string ideographic = "\xE3\x80\x80";
    const std::string zwsp = "\xE2\x80\x8B";
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\r\n\v\f", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {nbsp + "x" + nel, "x", "x" + nel, nbsp + "x"},
        {ideographic + "\xE2\x80\xA8"
                       "v\xE2\x80\xAF",
         "v", "v\xE2\x80\xAF",
         ideographic + "\xE2\x80\xA8"
                       "v"},
        {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
        // Ill-formed bytes are kept as content.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"\xC2 x", "\xC2 x", "\xC2 x", "\xC2 x"},
        {"x\xC2", "x\xC2", "x\xC2", "x\xC2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim(c.in), c.both) << c.in;
        EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
    }
}
