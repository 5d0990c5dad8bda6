// Bit readers, Base64 and the tolerant RBSP reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/bit_reader.hpp"
#include "codec/h264_reader.hpp"
#include "codec/h26x.hpp"
#include "codec/zero_scan.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace bit_reader_test {
namespace {

using telvik::codec::h264_reader::BitReaderError;
using telvik::codec::h264_reader::RbspByteReader;
using telvik::codec::h264_reader::SliceSource;
using telvik::codec::h26x::SliceBitReader;
using telvik::codec::h26x::TolerantBitReader;
using Bytes = std::vector<std::uint8_t>;

// Packs a text of '0'/'1' (other characters ignored) into bytes, padding with zero bits.
Bytes bits(std::string_view text) {
    Bytes out;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

SliceBitReader reader(const Bytes& data) {
    return SliceBitReader(SliceSource(data));
}

TEST(Base64, DecodesCanonicalInputAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const std::vector<Case> cases = {
        {"", std::string()},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"Zg", std::nullopt},        // missing padding
        {"Zg=", std::nullopt},       // short padding
        {"Zh==", std::nullopt},      // non-zero trailing bits
        {"Zm9=", std::nullopt},      // non-zero trailing bits
        {"Z===", std::nullopt},      // too much padding
        {"Zg==Zg==", std::nullopt},  // padding before the end
        {"Zm9v\n", std::nullopt},    // white space
        {"Zm-v", std::nullopt},      // URL-safe alphabet
        {"====", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = telvik::codec::base64::decode(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(r.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded) << c.text;
    }
}

TEST(PlainBitReader, ReadsMsbFirstAndFailsAtTheEndWithoutConsuming) {
    const Bytes data = {0b10110010, 0b01111110, 0xAB};
    telvik::codec::bit_reader::BitReader r(data);
    EXPECT_EQ(r.read_u8(3).value(), 0b101);
    EXPECT_EQ(r.read_bool().value(), true);
    EXPECT_FALSE(r.is_aligned());
    EXPECT_EQ(r.read_u16(6).value(), 0b001001);
    EXPECT_EQ(r.read_unary().value(), 5u);  // five ones, then the zero of bit 15
    EXPECT_TRUE(r.is_aligned());
    EXPECT_EQ(r.position(), 16u);
    std::uint8_t byte = 0;
    EXPECT_TRUE(r.read_bytes({&byte, 1}).has_value());
    EXPECT_EQ(byte, 0xAB);
    auto fail = r.read_u32(1);
    ASSERT_FALSE(fail.has_value());
    EXPECT_NE(fail.error().find("requested 1 bits"), std::string::npos) << fail.error();
    EXPECT_FALSE(r.read_unary().has_value());
    EXPECT_EQ(r.position(), 24u);

    const Bytes ones(9, 0xFF);
    telvik::codec::bit_reader::BitReader wide(ones);
    EXPECT_EQ(wide.read_u64(64).value(), ~std::uint64_t{0});
    EXPECT_FALSE(wide.read_u64(9).has_value());
    EXPECT_EQ(wide.remaining(), 8u);
}

TEST(RbspBitReader, ExpGolombCodes) {
    struct Case {
        std::string code;
        std::uint32_t value;
    };
    const std::vector<Case> ue = {
        {"1", 0},
        {"010", 1},
        {"011", 2},
        {"00100", 3},
        {"00111", 6},
        {"0001000", 7},
        {std::string(31, '0') + "1" + std::string(31, '1'), 4294967294u},
    };
    for (const auto& c : ue) {
        auto data = bits(c.code + "1");
        auto r = reader(data);
        auto v = r.read_ue("test_element");
        ASSERT_TRUE(v.has_value()) << c.code;
        EXPECT_EQ(*v, c.value) << c.code;
    }
    // 32 leading zeros are refused as too large, naming the element.
    auto big = bits(std::string(32, '0') + "1" + std::string(32, '0'));
    auto r = reader(big);
    auto v = r.read_ue("pic_width_in_luma_samples");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, BitReaderError::Kind::ExpGolombTooLarge);
    EXPECT_NE(v.error().debug().find("pic_width_in_luma_samples"), std::string::npos);

    // se(v) over code numbers 0..4.
    auto se_data = bits("1 010 011 00100 00101");
    auto s = reader(se_data);
    for (std::int32_t expected : {0, 1, -1, 2, -2})
        EXPECT_EQ(s.read_se("se").value(), expected);
    auto se_max = bits(std::string(31, '0') + "1" + std::string(31, '1') + "1");
    EXPECT_EQ(reader(se_max).read_se("se").value(), -2147483647);

    // Running out inside a code names the element.
    const Bytes zero_byte = {0x00};
    auto t = reader(zero_byte);
    auto e = t.read_ue("short");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, BitReaderError::Kind::EndOfData);
    EXPECT_EQ(e.error().element, "short");
}

TEST(RbspByteReader, DropsEmulationPreventionBytes) {
    const Bytes body = {0x25, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x03, 0x03, 0x00};
    RbspByteReader r(body);
    Bytes got;
    while (auto b = r.next())
        got.push_back(*b);
    EXPECT_EQ(got, (Bytes{0x25, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x03, 0x00}));

    auto rbsp = telvik::codec::h264_reader::decode_nal(
        Bytes{0x67, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03});
    ASSERT_TRUE(rbsp.has_value());
    EXPECT_EQ(*rbsp, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_FALSE(telvik::codec::h264_reader::decode_nal(Bytes{}).has_value());
}

TEST(TolerantBitReader, FinishRbspOutcomes) {
    struct Case {
        const char* name;
        Bytes data;
        unsigned bits_read;  // bits consumed before finishing
        bool ok;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"stop bit and alignment zeros", bits("101 10000"), 3, true, false},
        {"stop bit then a further 0x80 byte", {0b10110000, 0x80}, 3, true, true},
        {"stop bit then whole zero bytes", {0b10110000, 0x00, 0x00}, 3, true, false},
        {"parser stopped two elements early", bits("1 1 1 10000"), 1, true, true},
        {"data ends right after the last element", {0xFF}, 8, false, false},
        {"zero bits only where the stop bit belongs", {0xF0, 0x00}, 4, false, false},
    };
    for (const auto& c : cases) {
        bool flag = false;
        TolerantBitReader<SliceBitReader> r(reader(c.data), flag);
        ASSERT_TRUE(r.skip(c.bits_read, "skip").has_value()) << c.name;
        auto done = std::move(r).finish_rbsp();
        EXPECT_EQ(done.has_value(), c.ok) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
    // The flag is never cleared by a later clean finish.
    bool flag = true;
    auto clean = bits("1");
    EXPECT_TRUE(TolerantBitReader<SliceBitReader>(reader(clean), flag).finish_rbsp().has_value());
    EXPECT_TRUE(flag);
}

TEST(RbspBitReader, MoreRbspData) {
    auto with_data = bits("1 1 0000 00");
    EXPECT_TRUE(reader(with_data).has_more_rbsp_data());
    auto only_stop = bits("1000 0000");
    EXPECT_FALSE(reader(only_stop).has_more_rbsp_data());
}

}  // namespace

namespace {

TEST(ZeroScan, EveryImplementationFindsTheFirstZeroPair) {
    using namespace telvik::codec::zero_scan;
    std::vector<detail::Finder> finders = {detail::scalar_finder()};
    if (auto f = detail::sse2_finder())
        finders.push_back(f);
    if (auto f = detail::avx2_finder())
        finders.push_back(f);
    std::uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (std::size_t n = 0; n < 700; ++n) {
        for (int trial = 0; trial < 8; ++trial) {
            std::vector<std::uint8_t> data(n);
            // Plenty of single zeros, an occasional pair.
            for (auto& b : data)
                b = rnd() % 8 == 0 ? 0 : static_cast<std::uint8_t>(1 + rnd() % 255);
            for (std::size_t i = 1; i < n; ++i) {
                if (data[i] == 0 && data[i - 1] == 0)
                    data[i] = 7;
            }
            if (n >= 2 && trial > 0) {
                const std::size_t at = rnd() % (n - 1);
                data[at] = data[at + 1] = 0;
            }
            const std::size_t from = n ? rnd() % (n + 1) : 0;
            std::size_t want = n;
            for (std::size_t i = from; i + 1 < n; ++i) {
                if (data[i] == 0 && data[i + 1] == 0) {
                    want = i;
                    break;
                }
            }
            for (std::size_t k = 0; k < finders.size(); ++k) {
                ASSERT_EQ(finders[k](data.data(), from, n), want)
                    << "finder " << k << " n " << n << " from " << from;
            }
            ASSERT_EQ(find_zero_pair(data.data(), from, n), want);
        }
    }
}

}  // namespace
}  // namespace bit_reader_test
