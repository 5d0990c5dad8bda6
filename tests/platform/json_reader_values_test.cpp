// Typed values: integer widths, floats, strings and escapes, unit variants, dynamic values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/reader.hpp"

namespace json = platform::json;

namespace values_sample {
enum class Source { rtsp, realsense };
json::Status json_read(json::Reader& r, Source& out) {
    std::size_t i = 0;
    if (auto s = r.unit_variant({"rtsp", "realsense"}, i); !s)
        return s;
    out = static_cast<Source>(i);
    return {};
}
}  // namespace values_sample

namespace {

template <typename T>
std::string read_as(std::string_view text) {
    auto r = json::read_record<T>(text);
    if (!r)
        return r.error().display();
    if constexpr (std::is_same_v<T, std::string>) {
        return "ok " + *r;
    } else if constexpr (std::is_same_v<T, bool>) {
        return *r ? "ok true" : "ok false";
    } else if constexpr (std::is_integral_v<T>) {
        return "ok " + std::to_string(*r);
    } else {
        return "ok";
    }
}

struct Case {
    const char* text;
    const char* result;
};

}  // namespace

TEST(JsonValues, IntegerWidths) {
    const Case u8_cases[] = {
        {"0", "ok 0"},
        {" 255 ", "ok 255"},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
        {R"("7")", R"(invalid type: string "7", expected u8 at line 1 column 3)"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {"null", "invalid type: null, expected u8 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected u8 at line 1 column 0"},
        {" {}", "invalid type: map, expected u8 at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1x", "trailing characters at line 1 column 2"},
    };
    for (const auto& c : u8_cases)
        EXPECT_EQ(read_as<std::uint8_t>(c.text), c.result) << c.text;

    const Case wide_cases[] = {
        {"65535", "ok 65535"},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
    };
    for (const auto& c : wide_cases)
        EXPECT_EQ(read_as<std::uint16_t>(c.text), c.result);

    EXPECT_EQ(read_as<std::uint32_t>("4294967295"), "ok 4294967295");
    EXPECT_EQ(read_as<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read_as<std::uint64_t>("18446744073709551615"), "ok 18446744073709551615");
    // Beyond 64 bits an integer is read as a float.
    EXPECT_EQ(read_as<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
              "column 20");
    EXPECT_EQ(read_as<std::int32_t>("-2147483648"), "ok -2147483648");
    EXPECT_EQ(read_as<std::int32_t>("2147483648"),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
    EXPECT_EQ(read_as<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read_as<std::int64_t>("-9223372036854775808"), "ok -9223372036854775808");
    EXPECT_EQ(read_as<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(read_as<std::int64_t>("-9223372036854775809"),
              "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
              "column 20");
}

TEST(JsonValues, Floats) {
    auto f = json::read_record<float>("0.1");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, 0.1f);
    auto d = json::read_record<double>("-12");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, -12.0);
    auto big = json::read_record<double>("18446744073709551617");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 18446744073709551616.0);
    auto e = json::read_record<double>("2.5E-3");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, 0.0025);
    auto tiny = json::read_record<double>("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, 0.0);
    auto flushed = json::read_record<double>("1e-99999999999");
    ASSERT_TRUE(flushed);
    EXPECT_EQ(*flushed, 0.0);

    const Case errors[] = {
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e99999999999", "number out of range at line 1 column 11"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {R"("1.5")", R"(invalid type: string "1.5", expected f64 at line 1 column 5)"},
    };
    for (const auto& c : errors)
        EXPECT_EQ(read_as<double>(c.text), c.result) << c.text;
    EXPECT_EQ(read_as<float>("null"), "invalid type: null, expected f32 at line 1 column 4");
}

TEST(JsonValues, BooleansAndStrings) {
    const Case bools[] = {
        {"true", "ok true"},
        {" false", "ok false"},
        {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {R"("true")", R"(invalid type: string "true", expected a boolean at line 1 column 6)"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"falsey", "trailing characters at line 1 column 6"},
    };
    for (const auto& c : bools)
        EXPECT_EQ(read_as<bool>(c.text), c.result) << c.text;

    const Case strings[] = {
        {R"("plain")", "ok plain"},
        {R"("\"\\\/\b\f\n\r\t")", "ok \"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "ok \xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "ok \xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\"", "ok \xC3\xA9"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\)", "EOF while parsing a string at line 1 column 3"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\u12x4")", "invalid escape at line 1 column 7"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"-2.50", "invalid type: floating point `-2.5`, expected a string at line 1 column 5"},
        {"[\"a\"]", "invalid type: sequence, expected a string at line 1 column 0"},
    };
    for (const auto& c : strings) {
        const std::string want = c.result;
        EXPECT_EQ(read_as<std::string>(c.text), want) << c.text;
    }
    // NUL escapes survive inside the text.
    EXPECT_EQ(read_as<std::string>(R"("a\u0000b")"), std::string("ok a\0b", 6));
}

TEST(JsonValues, StringsQuotedInMessages) {
    const Case cases[] = {
        {R"("say \"hi\"")",
         R"(invalid type: string "say \"hi\"", expected u8 at line 1 column 12)"},
        {R"("tab\there\n")",
         R"(invalid type: string "tab\there\n", expected u8 at line 1 column 13)"},
        {R"("\u0001\u007f")",
         R"(invalid type: string "\u{1}\u{7f}", expected u8 at line 1 column 14)"},
        {"\"caf\xC3\xA9 'q'\"",
         "invalid type: string \"caf\xC3\xA9 'q'\", expected u8 at line 1 column 11"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_as<std::uint8_t>(c.text), c.result) << c.text;
}

TEST(JsonValues, UnitVariants) {
    using values_sample::Source;
    auto rs = json::read_record<Source>(R"("realsense")");
    ASSERT_TRUE(rs);
    EXPECT_EQ(*rs, Source::realsense);
    auto obj = json::read_record<Source>(R"({ "rtsp" : null })");
    ASSERT_TRUE(obj);
    EXPECT_EQ(*obj, Source::rtsp);

    const Case errors[] = {
        {R"("RTSP")", "unknown variant `RTSP`, expected `rtsp` or `realsense` at line 1 column 6"},
        {R"("")", "unknown variant ``, expected `rtsp` or `realsense` at line 1 column 2"},
        {"null", "expected value at line 1 column 1"},
        {"5", "expected value at line 1 column 1"},
        {"[\"rtsp\"]", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"rtsp": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"rtsp": {}})", "invalid type: map, expected unit at line 1 column 9"},
        {R"({"RTSP": null})",
         "unknown variant `RTSP`, expected `rtsp` or `realsense` at line 1 column 7"},
        {R"({5: null})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({"rtsp"})", "expected `:` at line 1 column 8"},
        {R"({"rtsp": null, "x": 1})", "expected value at line 1 column 13"},
        {R"({"rtsp": null)", "EOF while parsing an object at line 1 column 13"},
    };
    for (const auto& c : errors)
        EXPECT_EQ(read_as<Source>(c.text), c.result) << c.text;
}

TEST(JsonValues, ContainersOfValues) {
    auto v = json::read_record<std::vector<std::optional<std::uint16_t>>>("[1, null, 3]");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::optional<std::uint16_t>>{1, std::nullopt, 3}));
    auto nested = json::read_record<std::vector<std::vector<std::string>>>(R"([[], ["a"]])");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->size(), 2u);
    auto m =
        json::read_record<std::unordered_map<std::string, std::string>>(R"({"a": "1", "a": "2"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("a"), "2");  // a repeated map key keeps the later value

    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[554, 70000]"),
              "invalid value: integer `70000`, expected u16 at line 1 column 11");
    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[1,]"), "trailing comma at line 1 column 4");
    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[,1]"), "expected value at line 1 column 2");
    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[1"),
              "EOF while parsing a list at line 1 column 2");
    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[1,"),
              "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(read_as<std::vector<std::uint16_t>>("{}"),
              "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ((read_as<std::map<std::string, std::string>>(R"({"a":"b",})")),
              "trailing comma at line 1 column 10");
    EXPECT_EQ((read_as<std::map<std::string, std::string>>(R"({"a":"b"] )")),
              "expected `,` or `}` at line 1 column 9");
}

TEST(JsonValues, DynamicValues) {
    auto v = json::read_value(R"( {"b": [true, null, -2, 1.5, "x", 18446744073709551615],
        "a": {"n": 0}, "b": 3} )");
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_TRUE(v->is_object());
    // A repeated key keeps its first place and takes the later value.
    EXPECT_EQ(v->begin().key(), "b");
    EXPECT_EQ((*v)["b"], 3);
    EXPECT_TRUE((*v)["a"]["n"].is_number_unsigned());

    auto arr = json::read_value(R"([-2, 1.5, 1.0, 18446744073709551615, 18446744073709551616])");
    ASSERT_TRUE(arr);
    EXPECT_TRUE((*arr)[0].is_number_integer());
    EXPECT_TRUE((*arr)[1].is_number_float());
    EXPECT_TRUE((*arr)[2].is_number_float());
    EXPECT_EQ((*arr)[3].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE((*arr)[4].is_number_float());

    const Case errors[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\"}", "expected `:` at line 1 column 5"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"\x01", "expected value at line 1 column 1"},
        {"[1e999]", "number out of range at line 1 column 6"},
    };
    for (const auto& c : errors) {
        auto r = json::read_value(c.text);
        EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.result) << c.text;
    }
    // Dynamic values are also a field type.
    auto as_field = json::read_record<json::Value>(R"({"k": [1]})");
    ASSERT_TRUE(as_field);
    EXPECT_EQ((*as_field)["k"][0], 1);
}

TEST(JsonValues, NestingIsBounded) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(json::read_value(ok));
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = json::read_value(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
    // Huge nesting fails cleanly instead of exhausting the stack.
    auto huge = json::read_record<std::vector<json::Value>>(std::string(100000, '['));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "recursion limit exceeded");
}

TEST(JsonValues, LowLevelReaderCalls) {
    json::Reader r(R"( null [1, {"a": [true]}, "s"] "tail" )");
    auto null = r.take_null();
    ASSERT_TRUE(null);
    EXPECT_TRUE(*null);
    ASSERT_TRUE(r.skip());
    auto not_null = r.take_null();
    ASSERT_TRUE(not_null);
    EXPECT_FALSE(*not_null);
    std::string s;
    ASSERT_TRUE(r.read_string(s));
    EXPECT_EQ(s, "tail");
    EXPECT_TRUE(r.end());

    // seq and map with callbacks, the way hand-written readers use them.
    json::Reader m(R"({"x": [1, 2], "y": []})");
    std::vector<std::pair<std::string, std::size_t>> seen;
    auto status = m.map([&](std::string&& key, json::Reader& inner) -> json::Status {
        std::size_t count = 0;
        auto st = inner.seq([&](json::Reader& e) -> json::Status {
            ++count;
            return e.skip();
        });
        seen.emplace_back(std::move(key), count);
        return st;
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"x", 2}, {"y", 0}}));
}

TEST(JsonValues, ManyKeyedObjectsKeepOrderAndLastValue) {
    std::string text = "{";
    for (int i = 0; i < 50000; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":-1,\"k40000\":-2}";
    auto v = json::read_value(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 50000u);
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((*v)["k3"], -1);
    EXPECT_EQ((*v)["k40000"], -2);
    EXPECT_EQ(std::prev(v->end()).key(), "k49999");
}

TEST(JsonValues, ByteBuffers) {
    const std::vector<std::uint8_t> body = {'[', '1', ',', ' ', '2', ']'};
    auto v = json::read_record<std::vector<std::uint32_t>>(std::span<const std::uint8_t>(body));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::uint32_t>{1, 2}));
    const std::vector<std::uint8_t> bad = {'"', 0xC3, '"'};
    auto d = json::read_value(std::span<const std::uint8_t>(bad));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "invalid unicode code point at line 1 column 3");

    // Callbacks may be const lambdas.
    json::Reader r("[1]");
    int calls = 0;
    const auto element = [&calls](json::Reader& e) -> json::Status {
        ++calls;
        return e.skip();
    };
    ASSERT_TRUE(r.seq(element));
    EXPECT_EQ(calls, 1);
}
