#include "config/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "config/env.hpp"
#include "config/env_guard.hpp"

namespace {

using config::Config;
using config::RegistryOverride;
using config::Seconds;
using test_support::EnvGuard;

const char* const ALL_VARS[] = {"QELVOR_DEVICE_TOKEN",
                                "QELVOR_BACKEND_BASE_URL",
                                "QELVOR_BROKER_URI",
                                "QELVOR_HEARTBEAT_INTERVAL_SECS",
                                "QELVOR_TELEMETRY_INTERVAL_SECS",
                                "QELVOR_DOCKER_REGISTRY",
                                "QELVOR_DOCKER_REGISTRY_USER",
                                "QELVOR_DOCKER_REGISTRY_PASSWORD"};

Config from(const std::map<std::string, std::string>& vars) {
    EnvGuard env;
    for (const char* name : ALL_VARS)
        env.unset(name);
    for (const auto& [name, value] : vars)
        env.set(name, value);
    return Config::from_env();
}

TEST(Config, NothingSetGivesDefaults) {
    const Config c = from({});
    EXPECT_EQ(c.device_token, "");
    EXPECT_EQ(c.backend_base_url, config::DEFAULT_BACKEND_BASE_URL);
    EXPECT_EQ(c.backend_base_url.size(), 28u);
    EXPECT_TRUE(c.backend_base_url.starts_with("https://"));
    EXPECT_FALSE(c.broker_uri);
    EXPECT_FALSE(c.registry_override);
    EXPECT_FALSE(c.heartbeat_interval);
    EXPECT_FALSE(c.telemetry_interval);
}

TEST(Config, TextValuesAreTakenAsTheyAre) {
    const Config c = from({{"QELVOR_DEVICE_TOKEN", " tok en "},
                           {"QELVOR_BACKEND_BASE_URL", " https://b.example/api///"},
                           {"QELVOR_BROKER_URI", " ssl://broker:8883/ "}});
    EXPECT_EQ(c.device_token, " tok en ");
    EXPECT_EQ(c.backend_base_url, " https://b.example/api");
    EXPECT_EQ(c.broker_uri, " ssl://broker:8883/ ");
}

TEST(Config, BackendBaseUrl) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    const Case cases[] = {
        {"https://b.example", "https://b.example"},
        {"https://b.example/", "https://b.example"},
        {"https://b.example///", "https://b.example"},
        {"https://b.example/x/", "https://b.example/x"},
        {"", ""},
        {"///", ""},
        {"\xff\xfe", std::string(config::DEFAULT_BACKEND_BASE_URL)},  // not UTF-8: unset
        {std::nullopt, std::string(config::DEFAULT_BACKEND_BASE_URL)},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.value)
            vars["QELVOR_BACKEND_BASE_URL"] = *c.value;
        EXPECT_EQ(from(vars).backend_base_url, c.expected) << c.value.value_or("<unset>");
        EnvGuard env;
        if (c.value) {
            env.set("QELVOR_BACKEND_BASE_URL", *c.value);
        } else {
            env.unset("QELVOR_BACKEND_BASE_URL");
        }
        EXPECT_EQ(config::backend_base_url_from_env(), c.expected);
    }
}

TEST(Config, NonUtf8CountsAsUnset) {
    const Config c = from({{"QELVOR_DEVICE_TOKEN", "ab\xc3"},
                           {"QELVOR_BROKER_URI", "tcp://\xed\xa0\x80"},  // a surrogate
                           {"QELVOR_HEARTBEAT_INTERVAL_SECS", "1\x80"},
                           {"QELVOR_DOCKER_REGISTRY", "reg\xc0\xaf"},  // overlong "/"
                           {"QELVOR_DOCKER_REGISTRY_USER", "u"},
                           {"QELVOR_DOCKER_REGISTRY_PASSWORD", "p"}});
    EXPECT_EQ(c.device_token, "");
    EXPECT_FALSE(c.broker_uri);
    EXPECT_FALSE(c.heartbeat_interval);
    EXPECT_FALSE(c.registry_override);
    // Valid multi-byte text is kept.
    EXPECT_EQ(from({{"QELVOR_DEVICE_TOKEN", "t\xc3\xa9\xf0\x9f\x98\x80"}}).device_token,
              "t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Config, BrokerUriEmptyIsAbsent) {
    EXPECT_FALSE(from({{"QELVOR_BROKER_URI", ""}}).broker_uri);
    EXPECT_EQ(from({{"QELVOR_BROKER_URI", "tcp://h:1883"}}).broker_uri, "tcp://h:1883");
}

TEST(Config, Intervals) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> secs;
    };
    const Case cases[] = {
        {"15", 15},
        {"+15", 15},
        {"015", 15},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"+18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 15", std::nullopt},
        {"15 ", std::nullopt},
        {"15s", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
    };
    for (const auto& c : cases) {
        const Config hb = from({{"QELVOR_HEARTBEAT_INTERVAL_SECS", c.value}});
        const Config tm = from({{"QELVOR_TELEMETRY_INTERVAL_SECS", c.value}});
        const auto expected = c.secs ? std::optional<Seconds>(Seconds(*c.secs)) : std::nullopt;
        EXPECT_EQ(hb.heartbeat_interval, expected) << "'" << c.value << "'";
        EXPECT_EQ(tm.telemetry_interval, expected) << "'" << c.value << "'";
        EXPECT_FALSE(hb.telemetry_interval);
        EXPECT_FALSE(tm.heartbeat_interval);
    }
}

TEST(Config, RegistryOverrideNeedsAllThree) {
    const std::string R = "QELVOR_DOCKER_REGISTRY", U = "QELVOR_DOCKER_REGISTRY_USER",
                      P = "QELVOR_DOCKER_REGISTRY_PASSWORD";
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<RegistryOverride> expected;
    };
    const Case cases[] = {
        {{{R, "reg.example:5000"}, {U, "me"}, {P, "pw"}},
         RegistryOverride{"reg.example:5000", "me", "pw"}},
        {{{R, "reg.example//"}, {U, " me/"}, {P, "p w/"}},
         RegistryOverride{"reg.example", " me/", "p w/"}},
        {{{R, "///"}, {U, "me"}, {P, "pw"}}, RegistryOverride{"", "me", "pw"}},
        {{{R, "reg"}, {U, "me"}, {P, ""}}, std::nullopt},
        {{{R, "reg"}, {U, "me"}}, std::nullopt},
        {{{R, ""}, {U, "me"}, {P, "pw"}}, std::nullopt},
        {{{U, "me"}, {P, "pw"}}, std::nullopt},
        {{{R, "reg"}, {U, ""}, {P, "pw"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from(c.vars).registry_override, c.expected)
            << (c.vars.contains(R) ? c.vars.at(R) : "<unset>");
    }
}

TEST(Config, ParseIntervalSecsDirect) {
    EXPECT_EQ(config::parse_interval_secs("+007"), 7u);
    EXPECT_FALSE(config::parse_interval_secs("7\n"));
    EXPECT_EQ(config::trim_trailing_slashes("a/b//"), "a/b");
}

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        std::size_t valid;
    };
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"\xc3\xa9", 2},
        {"\xe2\x80\x94", 3},            // U+2014
        {"\xf4\x8f\xbf\xbf", 4},        // U+10FFFF
        {"a\xf4\x90\x80\x80", 1},       // above U+10FFFF
        {"a\xc1\xbf", 1},               // overlong
        {"ab\xe0\x80\x80", 2},          // overlong
        {"\xed\xbf\xbf", 0},            // surrogate
        {"x\xe2\x80", 1},               // cut short
        {"\x80", 0},                    // stray continuation
        {"ok\xf8\x88\x80\x80\x80", 2},  // five-byte form
        {std::string("a\0b", 3), 3},    // NUL is valid UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::env::valid_utf8_prefix(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(config::env::is_utf8(c.bytes), c.valid == c.bytes.size());
    }
}

// Kept before any other test that sets a holder, so a direct run of this binary sees them fresh.
TEST(Holders, StartEmptyThenHoldCopies) {
    EXPECT_EQ(config::device_id(), "");
    EXPECT_EQ(config::access_token(), "");

    config::set_device_id("dev-1");
    config::set_access_token("tok-1");
    std::string copy = config::device_id();
    copy += "-changed";
    EXPECT_EQ(config::device_id(), "dev-1");
    EXPECT_EQ(config::access_token(), "tok-1");

    // The two holders are independent.
    config::set_access_token("tok-2");
    EXPECT_EQ(config::device_id(), "dev-1");
    EXPECT_EQ(config::access_token(), "tok-2");

    // The empty text is a value like any other.
    config::set_device_id("");
    EXPECT_EQ(config::device_id(), "");
}

TEST(Holders, ReadersSeeWholeValuesWhileWritten) {
    const std::string a(512, 'a');
    const std::string b(512, 'b');
    config::set_access_token(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The writer swaps until the readers are done; readers are bounded by count, not time.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            config::set_access_token(i % 2 ? a : b);
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                const std::string t = config::access_token();
                if (t != a && t != b)
                    torn.fetch_add(1);
            }
        });
    }
    for (auto& t : readers)
        t.join();
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
