// Writing: float forms, escaping, compact and pretty layouts, the text writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;

namespace write_sample {
struct Cpu {
    std::string brand;
    std::uint64_t cores = 0;
    float usage = 0;
    std::optional<float> temperature;
};
void json_write(json::Writer& w, const Cpu& c) {
    w.begin_object()
        .field("brand_name", c.brand)
        .field("total_cores", c.cores)
        .field("usage_percent", c.usage)
        .field("temperature", c.temperature)
        .end_object();
}
}  // namespace write_sample

TEST(JsonWrite, FloatForms) {
    struct Case {
        float value;
        const char* text;        // straight to text
        const char* value_form;  // through a dynamic value
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {45.0f, "45.0", "45.0"},
        {0.0f, "0.0", "0.0"},
        {-0.0f, "-0.0", "-0.0"},
        {12.5f, "12.5", "12.5"},
        {33.333332f, "33.333332", "33.33333206176758"},
        {1e-7f, "1e-7", "1.0000000116860974e-7"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {1234567954432.0f, "1234568000000.0", "1234567954432.0"},
        {1e13f, "1e13", "9999999827968.0"},
        {3.4028235e38f, "3.4028235e38", "3.4028234663852886e38"},
        {nan, "null", "null"},
        {inf, "null", "null"},
        {-inf, "null", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::f32_text(c.value), c.text) << c.text;
        EXPECT_EQ(json::dump(json::f32_value(c.value)), c.value_form) << c.text;
    }

    struct DCase {
        double value;
        const char* text;
    };
    const DCase doubles[] = {
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1e21, "1e21"},
        {-2.5, "-2.5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"},
    };
    for (const auto& c : doubles)
        EXPECT_EQ(json::f64_text(c.value), c.text) << c.text;

    // A value holding NaN (put there without f64_value) still dumps as null.
    EXPECT_EQ(json::dump(json::Value(std::nan(""))), "null");
}

TEST(JsonWrite, FloatTextReadsBackAsTheSameFloat) {
    std::uint32_t bits = 0x3f800001;  // walk through a spread of f32 bit patterns
    for (int i = 0; i < 5000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f))
            continue;
        const std::string text = json::f32_text(f);
        auto back = json::read_record<float>(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(*back, f) << text;
    }
}

TEST(JsonWrite, CompactAndPrettyDumps) {
    json::Value doc = json::Value::object();
    doc["doc"]["revision"] = "r1";
    json::Value app = json::Value::object();
    app["app_uuid"] = "u";
    app["env"] = json::Value::array();
    app["ports"] = json::Value::array({"80:80", "443"});
    app["gpus"] = nullptr;
    app["labels"] = json::Value::object();
    app["n"] = 5u;
    app["neg"] = -3;
    doc["doc"]["apps"] = json::Value::array({app});
    doc["adopted"] = json::Value::object();

    EXPECT_EQ(json::dump(doc),
              R"({"doc":{"revision":"r1","apps":[{"app_uuid":"u","env":[],"ports":["80:80","443"],)"
              R"("gpus":null,"labels":{},"n":5,"neg":-3}]},"adopted":{}})");
    EXPECT_EQ(json::dump_pretty(doc),
              "{\n"
              "  \"doc\": {\n"
              "    \"revision\": \"r1\",\n"
              "    \"apps\": [\n"
              "      {\n"
              "        \"app_uuid\": \"u\",\n"
              "        \"env\": [],\n"
              "        \"ports\": [\n"
              "          \"80:80\",\n"
              "          \"443\"\n"
              "        ],\n"
              "        \"gpus\": null,\n"
              "        \"labels\": {},\n"
              "        \"n\": 5,\n"
              "        \"neg\": -3\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"adopted\": {}\n"
              "}");
    EXPECT_EQ(json::dump_pretty(json::Value::array()), "[]");
    EXPECT_EQ(json::dump_pretty(json::Value("x")), "\"x\"");
}

TEST(JsonWrite, StringEscaping) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        // Ill-formed UTF-8 never reaches the output as such.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(json::Value(c.in)), c.out);
        std::string out;
        json::write_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    json::Value keyed = json::Value::object();
    keyed["k\"\n"] = 1;
    EXPECT_EQ(json::dump(keyed), R"({"k\"\n":1})");
}

TEST(JsonWrite, TextWriterRecords) {
    write_sample::Cpu cpu{"Xeon \"E\"", 8, 0.1f, std::nullopt};
    EXPECT_EQ(json::to_text(cpu),
              R"({"brand_name":"Xeon \"E\"","total_cores":8,"usage_percent":0.1})");
    cpu.temperature = std::numeric_limits<float>::quiet_NaN();
    // A present optional that is not finite keeps its key.
    EXPECT_EQ(
        json::to_text(cpu),
        R"({"brand_name":"Xeon \"E\"","total_cores":8,"usage_percent":0.1,"temperature":null})");

    std::string out;
    json::Writer w(out);
    w.begin_object()
        .field("list", std::vector<write_sample::Cpu>{{"a", 1, 45.0f, 50.5f}})
        .field("ports", std::vector<std::uint16_t>{})
        .field("labels", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})
        .field("n", -4)
        .field("flag", false)
        .field("absent", std::optional<std::string>{})
        .field("v", json::Value::array({1, json::f32_value(0.1f)}))
        .key("raw")
        .raw("[1]")
        .key("nested")
        .begin_array()
        .null()
        .f64(2.0)
        .string("s")
        .end_array()
        .end_object();
    EXPECT_EQ(
        out,
        R"({"list":[{"brand_name":"a","total_cores":1,"usage_percent":45.0,"temperature":50.5}],)"
        R"("ports":[],"labels":{"a":"1","b":"2"},"n":-4,"flag":false,)"
        R"("v":[1,0.10000000149011612],"raw":[1],"nested":[null,2.0,"s"]})");
}
