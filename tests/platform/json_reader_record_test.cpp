// Records read in object and array form: field rules, error texts and their positions.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace json = platform::json;

namespace record_sample {

struct Registry {
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const Registry&) const = default;
};

json::Status json_read(json::Reader& r, Registry& v) {
    return r.record("Registry", {{"url", v.url},
                                 {"username", v.username, json::optional},
                                 {"password", v.password, json::optional}});
}

struct Response {
    std::string token;
    std::uint64_t expires = 0;
    std::uint16_t port = 0;
    bool tls = false;
    std::uint32_t duration = 600;
    std::optional<std::uint64_t> interval;
    std::vector<std::string> env;
    std::map<std::string, std::string> labels;
    std::optional<Registry> registry;
    bool operator==(const Response&) const = default;
};

json::Status json_read(json::Reader& r, Response& v) {
    return r.record("Response", {
                                    {"token", v.token},
                                    {"expires", v.expires},
                                    {"port", v.port},
                                    {"tls", v.tls, json::defaulted},
                                    {"duration", v.duration, json::defaulted},
                                    {"interval", v.interval, json::optional},
                                    {"env", v.env, json::defaulted},
                                    {"labels", v.labels, json::defaulted},
                                    {"registry", v.registry, json::optional},
                                });
}

// A required field after a defaulted one.
struct Gap {
    std::string a;
    std::string b;
    std::string c;
};

json::Status json_read(json::Reader& r, Gap& v) {
    return r.record("Gap", {{"a", v.a}, {"b", v.b, json::defaulted}, {"c", v.c}});
}

}  // namespace record_sample

using record_sample::Registry;
using record_sample::Response;

namespace {

std::string error_of(std::string_view text) {
    auto r = json::read_record<Response>(text);
    return r ? std::string("ok") : r.error().display();
}

}  // namespace

TEST(JsonRecord, ObjectFormInAnyOrderWithDefaults) {
    auto r = json::read_record<Response>(
        R"({"port": 1883, "expires": 3600, "token": "t", "unknown": {"deep": [1, {"x": null}]}})");
    ASSERT_TRUE(r) << r.error().display();
    Response want;
    want.token = "t";
    want.expires = 3600;
    want.port = 1883;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(r->duration, 600u);  // defaulted keeps the record's own initial value

    auto full = json::read_record<Response>(
        R"({"token":"t","expires":1,"port":2,"tls":true,"duration":0,"interval":null,)"
        R"("env":["A=1","B=2"],"labels":{"b":"2","a":"1","b":"3"},)"
        R"("registry":{"url":"r","password":"p"}})");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_TRUE(full->tls);
    EXPECT_EQ(full->duration, 0u);
    EXPECT_FALSE(full->interval);
    EXPECT_EQ(full->env, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(full->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(full->registry, (Registry{"r", std::nullopt, "p"}));
}

TEST(JsonRecord, ArrayFormByPosition) {
    auto r = json::read_record<Response>(R"(["t", 1, 2])");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->token, "t");
    EXPECT_EQ(r->port, 2u);
    EXPECT_EQ(r->duration, 600u);

    auto all = json::read_record<Response>(R"(["t",1,2,true,5,7,["e"],{"k":"v"},["u","n"]])");
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->interval, 7u);
    EXPECT_EQ(all->registry, (Registry{"u", "n", std::nullopt}));
    EXPECT_EQ(all->labels.at("k"), "v");

    // Arrays and objects mix freely across nesting levels.
    auto mixed = json::read_record<Registry>(R"(["u", null])");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, (Registry{"u", std::nullopt, std::nullopt}));
}

TEST(JsonRecord, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        // Missing fields: the first in declaration order, after the closing brace.
        {"{}", "missing field `token` at line 1 column 2"},
        {R"({"token": "t"})", "missing field `expires` at line 1 column 14"},
        {R"({"expires": 1, "port": 2})", "missing field `token` at line 1 column 25"},
        {R"({"token":"t","expires":1,"port":2,"registry":{"username":"u"}})",
         "missing field `url` at line 1 column 61"},
        // Duplicates: reported at the repeated key, before its value, also after a null.
        {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
        {R"({"interval":null,"interval":1})", "duplicate field `interval` at line 1 column 27"},
        {R"({"token":"a", "token" : "b"})", "duplicate field `token` at line 1 column 22"},
        // Errors inside the object come before missing fields.
        {R"({"tls":1})", "invalid type: integer `1`, expected a boolean at line 1 column 8"},
        // null only where the field is optional.
        {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"t","expires":1,"port":2,"tls":null})",
         "invalid type: null, expected a boolean at line 1 column 44"},
        {R"({"token":"t","expires":1,"port":2,"env":null})",
         "invalid type: null, expected a sequence at line 1 column 44"},
        {R"({"token":"t","expires":1,"port":2,"env":"A=1"})",
         "invalid type: string, expected a sequence for field `env` at line 1 column 45"},
        {R"({"token":"t","expires":1,"port":2,"env":["a",1]})",
         "invalid type: integer, expected a string for field `env` at line 1 column 46"},
        {R"({"token":"t","expires":1,"port":2,"labels":["a"]})",
         "invalid type: sequence, expected a map at line 1 column 43"},
        {R"({"token":"t","expires":1,"port":2,"labels":{"a":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 49"},
        {R"({"token":"t","expires":1,"port":2,"registry":5})",
         "invalid type: integer `5`, expected struct Registry at line 1 column 46"},
        // The whole value of the wrong type.
        {R"("x")", "invalid type: string, expected struct Response at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
        {"null", "invalid type: null, expected struct Response at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Response at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        // Array form: short arrays, long arrays.
        {"[]", "invalid length 0, expected struct Response with 9 elements at line 1 column 2"},
        {R"(["t", 1])",
         "invalid length 2, expected struct Response with 9 elements at line 1 column 8"},
        {R"(["t",1,2,false,1,null,[],{},null,"extra"])", "trailing characters at line 1 column 34"},
        {R"(["t",1,2,false,1,null,[],{},null,])", "trailing comma at line 1 column 34"},
        {R"(["t",1,2 3])", "expected `,` or `]` at line 1 column 10"},
        // Syntax inside and after the record.
        {R"({"token":"t","expires":1,"port":2} x)", "trailing characters at line 1 column 36"},
        {R"({"token":"t","expires":1,"port":2}})", "trailing characters at line 1 column 35"},
        {R"({"token":"t",})", "trailing comma at line 1 column 14"},
        {R"({"token" "t"})", "expected `:` at line 1 column 10"},
        {R"({"token":"t" "expires":1})", "expected `,` or `}` at line 1 column 14"},
        {R"({token:"t"})", "key must be a string at line 1 column 2"},
        {R"({"token":"t")", "EOF while parsing an object at line 1 column 12"},
        {R"({"token":)", "EOF while parsing a value at line 1 column 9"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        // Unknown keys are skipped but still checked.
        {R"({"x":[1,2,}],"token":"t"})", "expected value at line 1 column 11"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        // Positions count lines and bytes within a line.
        {"{\n  \"token\": \"t\",\n  \"expires\": -5\n}",
         "invalid value: integer `-5`, expected u64 at line 3 column 15"},
        {"{\n  \"token\": \"t\"\n}", "missing field `expires` at line 3 column 1"},
        {"{\"token\": \"\xC3\xA9\xC3\xA9\", \"port\": 1e}", "invalid number at line 1 column 29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
}

TEST(JsonRecord, InvalidLengthNamesTheMissingRequiredField) {
    // ["x"] fills `a`; `b` is defaulted, so the first required field missing is `c` at index 2.
    auto r = json::read_record<record_sample::Gap>(R"(["x"])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "invalid length 2, expected struct Gap with 3 elements at line 1 column 5");
    auto ok = json::read_record<record_sample::Gap>(R"(["x", "y", "z"])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->c, "z");
}

TEST(JsonRecord, ErrorConvertsToGeneralError) {
    auto r = json::read_record<Response>("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing field `token`");
    EXPECT_EQ(r.error().line(), 1u);
    EXPECT_EQ(r.error().column(), 2u);
    platform::Error e = r.error();
    EXPECT_EQ(e.display(), "missing field `token` at line 1 column 2");
}
