// Seed documents, all their prefixes and many seeded mutations: the reader never crashes, its
// error positions stay inside the text, and it accepts exactly the texts a strict reference
// parser accepts (both when reading values and when skipping them).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace json = platform::json;

namespace {

const std::vector<std::string> seeds = {
    R"({"access_token":"eyJ.x","expires_in":3600,"device_id":"d-1","broker_host":"mq.local",)"
    R"("broker_port":8883,"broker_tls":true,"heartbeat_interval_secs":null,)"
    R"("docker_registry":{"url":"reg.local","username":"u","password":"p\u00e9"}})",
    "{\n  \"revision\": \"r7\",\n  \"apps\": [\n    {\n      \"app_uuid\": \"a1\",\n"
    "      \"env\": [\"A=1\", \"B=\\\"q\\\"\"],\n      \"gpus\": null,\n"
    "      \"labels\": {\"vobe.managed\": \"true\"}\n    }\n  ]\n}",
    R"(["img", "c", "", "n", ["80:80"], [], [], "100", "/p", null, "always"])",
    R"({"n": [0, -0, 1.5e-3, -2E+2, 18446744073709551616, 0.25], "s": "\ud83d\ude00\t\/",)"
    R"( "b": [true, false, null], "o": {"": {}, "x": [[]]}})",
};

struct AnyObject {};
json::Status json_read(json::Reader& r, AnyObject&) {
    return r.record("AnyObject", {});
}

bool reference_accepts(const std::string& text) {
    return json::Value::accept(text);
}

// Our verdict, or nullopt where the reference differs by design (we refuse out-of-range numbers
// and deep nesting).
std::optional<bool> our_verdict(const std::string& text) {
    auto v = json::read_value(text);
    if (!v) {
        const auto& e = v.error();
        EXPECT_GE(e.line(), 1u) << text;
        EXPECT_LE(e.column(), text.size()) << text;
        if (e.message() == "number out of range" || e.message() == "recursion limit exceeded") {
            return std::nullopt;
        }
        return false;
    }
    // When both accept, they read the same value.
    if (json::Value::accept(text)) {
        EXPECT_EQ(*v, json::Value::parse(text)) << text;
    }
    return true;
}

bool skip_accepts(const std::string& text) {
    json::Reader r(text);
    return r.skip() && r.end();
}

}  // namespace

TEST(JsonCorpus, SeedsReadAndEveryPrefixFails) {
    for (const auto& seed : seeds) {
        ASSERT_EQ(our_verdict(seed), true) << seed;
        ASSERT_TRUE(skip_accepts(seed));
        for (std::size_t len = 0; len < seed.size(); ++len) {
            const std::string prefix = seed.substr(0, len);
            auto v = json::read_value(prefix);
            ASSERT_FALSE(v) << prefix;
            EXPECT_LE(v.error().column(), prefix.size());
            EXPECT_FALSE(skip_accepts(prefix)) << prefix;
        }
    }
}

TEST(JsonCorpus, MutationsAgreeWithReferenceParser) {
    static constexpr std::string_view alphabet =
        "{}[]:,\"\\ \n\t\r0123456789-+.eEtrufalsnux\x01\x7f\x80\xbf\xc3\xe2\xed\xf0\xff";
    std::mt19937 rng(20240611);
    int compared = 0;
    for (const auto& seed : seeds) {
        for (int round = 0; round < 2000; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = rng() % text.size();
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 3) {
                    case 0:
                        text[at] = c;
                        break;
                    case 1:
                        text.erase(at, 1);
                        break;
                    default:
                        text.insert(at, 1, c);
                }
            }
            const auto ours = our_verdict(text);
            if (!ours)
                continue;
            ++compared;
            ASSERT_EQ(*ours, reference_accepts(text)) << text;
            ASSERT_EQ(skip_accepts(text), *ours) << text;
            // Objects skipped field by field by a record accept the same texts.
            if (!text.empty() && text.find_first_not_of(" \n\t\r") != std::string::npos &&
                text[text.find_first_not_of(" \n\t\r")] == '{') {
                ASSERT_EQ(json::read_record<AnyObject>(text).has_value(), *ours) << text;
            }
        }
    }
    EXPECT_GT(compared, 6000);
}
