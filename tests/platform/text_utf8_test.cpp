// UTF-8 checks and lossy decoding by maximal subparts.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf8.hpp"

namespace text = platform::text;

namespace {
const std::string r = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // Truncated sequences: one replacement for the valid prefix of a sequence.
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98x", r + "x"},
        {"\xE2\x82", r},
        {"\xC3", r},
        // Bytes that can never start a sequence: one replacement each.
        {"\x80\xBF", r + r},
        {"\xC0\xAF", r + r},  // overlong lead bytes
        {"\xC1\xBF", r + r},
        {"\xF5\x80\x80\x80", r + r + r + r},
        {"\xFF", r},
        // Second-byte range checks: overlong, surrogate and out-of-range forms.
        {"\xE0\x80\x80", r + r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF0\x80\x80\x80", r + r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF is fine
        // The Unicode standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::from_utf8_lossy(c.in), c.out);
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(text::is_valid_utf8(text::from_utf8_lossy(c.in)));
    }
}

TEST(TextUtf8, ErrorOffsetAndDecoding) {
    EXPECT_EQ(text::utf8_error_offset("abc"), std::nullopt);
    EXPECT_EQ(text::utf8_error_offset("ab\xC3\xA9\xFFz"), 4u);
    EXPECT_EQ(text::utf8_error_offset("\xE2\x82"), 0u);

    const auto d = text::decode_utf8("x\xE2\x82\xAC", 1);
    EXPECT_EQ(d.code_point, char32_t{0x20AC});
    EXPECT_EQ(d.length, 3u);
    const auto bad = text::decode_utf8("\xF0\x9F\x98!", 0);
    EXPECT_EQ(bad.code_point, std::nullopt);
    EXPECT_EQ(bad.length, 3u);

    std::string out;
    text::append_utf8(out, U'A');
    text::append_utf8(out, 0xE9);
    text::append_utf8(out, 0x1F600);
    text::append_utf8(out, 0xD800);    // surrogate
    text::append_utf8(out, 0x110000);  // beyond Unicode
    EXPECT_EQ(out, "A\xC3\xA9\xF0\x9F\x98\x80" + r + r);
}
