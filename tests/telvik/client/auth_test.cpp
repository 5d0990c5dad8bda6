// Basic and Digest: challenge parsing, answers, and when a 401 may be answered again.
#include <gtest/gtest.h>

#include <random>

#include "client/auth.hpp"
#include "telvik/client/logic_support.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace auth_test {
namespace {

using namespace telvik::client;
using namespace telvik::client::auth;

const RtspCredentials kMufasa{"Mufasa", "Circle Of Life"};
constexpr const char* kRfcDigest =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

std::string param_of(const std::string& header, const std::string& name) {
    auto at = header.find(name + "=");
    if (at == std::string::npos)
        return "<absent>";
    at += name.size() + 1;
    if (header[at] == '"')
        return header.substr(at + 1, header.find('"', at + 1) - at - 1);
    return header.substr(at, header.find(',', at) - at);
}

TEST(AuthChallenges, SeveralInOneValue) {
    auto c = parse_challenges(
        "Digest realm=\"a, b\", nonce=\"n\\\"1\", stale=TRUE, Basic realm=\"x\",Newauth  "
        "abc==, Bearer");
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_EQ(c->size(), 4u);
    EXPECT_EQ((*c)[0].scheme, "Digest");
    EXPECT_EQ(*(*c)[0].param("realm"), "a, b");
    EXPECT_EQ(*(*c)[0].param("nonce"), "n\"1");
    EXPECT_EQ(*(*c)[0].param("stale"), "TRUE");
    EXPECT_EQ((*c)[1].scheme, "Basic");
    EXPECT_EQ(*(*c)[1].param("realm"), "x");
    EXPECT_EQ((*c)[2].scheme, "Newauth");
    EXPECT_EQ((*c)[3].scheme, "Bearer");
    for (const char* bad : {"", "realm=\"x\"", "Digest realm=\"open", "Digest realm=\"x\" @"})
        EXPECT_FALSE(parse_challenges(bad).has_value()) << bad;
}

TEST(AuthResponder, DigestPreferredWhateverTheOrder) {
    // Two WWW-Authenticate lines are joined with ", " by the header map.
    for (const char* v : {"Basic realm=\"r\", Digest realm=\"r\", nonce=\"n\"",
                          "Digest realm=\"r\", nonce=\"n\", Basic realm=\"r\""}) {
        auto r = Responder::from_header(v);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->scheme(), Responder::Scheme::Digest) << v;
    }
    // Unsupported digests fall back to Basic, or fail with a reason.
    auto sha = Responder::from_header(
        "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, Basic "
        "realm=\"r\"");
    ASSERT_TRUE(sha.has_value());
    EXPECT_EQ(sha->scheme(), Responder::Scheme::Basic);
    auto only_sha = Responder::from_header("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256");
    ASSERT_FALSE(only_sha.has_value());
    EXPECT_EQ(only_sha.error(), "unsupported Digest algorithm SHA-256");
    auto unknown = Responder::from_header("Negotiate abc==");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "no supported authentication scheme among Negotiate");
}

TEST(AuthResponder, Basic) {
    auto r = telvik_test::parse_response(telvik_test::read_fixture("basic_401.bin"));
    auto resp = Responder::from_header(r.head.headers.get("WWW-Authenticate")->as_str());
    ASSERT_TRUE(resp.has_value());
    auto v = resp->respond({"user", "pass"}, "rtsp://127.0.0.1/test", "DESCRIBE");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "Basic dXNlcjpwYXNz");
}

TEST(AuthResponder, DigestVectors) {
    struct Case {
        const char* name;
        std::string challenge;
        const char* method;
        const char* uri;
        RtspCredentials creds;
        std::vector<std::string> responses;  // of successive requests
        const char* qop;
        const char* nc_last;
    } cases[] = {
        // RFC 2617 section 3.5, then the next request's nonce count.
        {"qop=auth",
         kRfcDigest,
         "GET",
         "/dir/index.html",
         kMufasa,
         {"6629fae49393a05397450978507c4ef1", "15b6bb427e3fecd23a43cb702ce447d5"},
         "auth",
         "00000002"},
        {"rfc2069",
         "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
         "GET",
         "/dir/index.html",
         kMufasa,
         {"670fd8c2df070c60b045671b8b24ff02", "670fd8c2df070c60b045671b8b24ff02"},
         "<absent>",
         "<absent>"},
        {"md5-sess",
         std::string(kRfcDigest) + ", algorithm=MD5-sess",
         "GET",
         "/dir/index.html",
         kMufasa,
         {"8e3825c57e897f5a0dec6c2d4e5059d0"},
         "auth",
         "00000001"},
    };
    for (auto& c : cases) {
        auto r = Responder::from_header(c.challenge);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        r->set_cnonce_for_test("0a4f113b");
        std::string last;
        for (const auto& want : c.responses) {
            auto v = r->respond(c.creds, c.uri, c.method);
            ASSERT_TRUE(v.has_value()) << c.name;
            last = *v;
            EXPECT_EQ(param_of(last, "response"), want) << c.name << ": " << last;
        }
        EXPECT_EQ(param_of(last, "username"), c.creds.username) << c.name;
        EXPECT_EQ(param_of(last, "uri"), c.uri) << c.name;
        EXPECT_EQ(param_of(last, "qop"), c.qop) << c.name;
        EXPECT_EQ(param_of(last, "nc"), c.nc_last) << c.name;
    }
}

TEST(AuthResponder, RecordedGstreamerDigest) {
    auto r = telvik_test::parse_response(telvik_test::read_fixture("describe_401.bin"));
    auto resp = Responder::from_header(r.head.headers.get("WWW-Authenticate")->as_str());
    ASSERT_TRUE(resp.has_value());
    auto v = resp->respond({"user", "pass"}, "rtsp://127.0.0.1:36385/test", "DESCRIBE");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v,
              "Digest username=\"user\", realm=\"GStreamer RTSP Server\", "
              "nonce=\"6cd1fb9de33aa4dc\", uri=\"rtsp://127.0.0.1:36385/test\", "
              "response=\"437402defe08cb3f652ef5292c567c73\"");
    auto nl = Responder::from_header("Digest realm=\"r\", nonce=\"a\nb\"");
    ASSERT_TRUE(nl.has_value());
    auto nl_v = nl->respond({"u", "p"}, "rtsp://h/", "DESCRIBE");
    ASSERT_FALSE(nl_v.has_value());
    EXPECT_EQ(nl_v.error(), "challenge contains control characters");
    // Values that cannot travel in a header are refused, without showing them.
    auto bad = resp->respond({"user", "pa\r\nss"}, "rtsp://h/", "DESCRIBE");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().find("pa"), std::string::npos);
}

TEST(AuthState, FirstChallengeTexts) {
    struct Case {
        std::optional<std::string_view> header;
        bool creds;
        const char* error;
    } cases[] = {
        {std::nullopt, true, "Unauthorized without WWW-Authenticate header"},
        {std::nullopt, false, "Unauthorized without WWW-Authenticate header"},
        {"Basic realm=\"r\"", false, "Authentication requested and no credentials supplied"},
        {"Negotiate", true,
         "Can't understand WWW-Authenticate header: no supported authentication scheme among "
         "Negotiate"},
    };
    for (const auto& c : cases) {
        AuthState st;
        auto r = st.on_unauthorized(c.header, c.creds, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(st.present());
    }
    AuthState st;
    auto none = st.authorization(RtspCredentials{"u", "p"}, "rtsp://h/", "OPTIONS");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());  // nothing before a challenge
}

TEST(AuthState, AnswersOncePerConnectionAndOnStaleNonce) {
    const std::optional<RtspCredentials> creds = RtspCredentials{"user", "pass"};
    const std::string_view first = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
    const std::string_view again = "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"";
    const std::string_view stale = "Digest realm=\"r\", nonce=\"n3\", qop=\"auth\", stale=true";
    const char* refused = "Received Unauthorized after trying digest auth";

    AuthState st;
    ASSERT_TRUE(st.on_unauthorized(first, true, false).has_value());
    ASSERT_TRUE(st.present());
    auto a1 = st.authorization(creds, "rtsp://h/", "DESCRIBE");
    auto a2 = st.authorization(creds, "rtsp://h/", "SETUP");
    EXPECT_EQ(param_of(**a1, "nc"), "00000001");
    EXPECT_EQ(param_of(**a2, "nc"), "00000002");

    // Same connection, a fresh (not stale) challenge: the credentials were refused.
    auto r = st.on_unauthorized(again, true, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), refused);
    // A stale nonce is answered, once per request.
    ASSERT_TRUE(st.on_unauthorized(stale, true, false).has_value());
    auto a3 = st.authorization(creds, "rtsp://h/", "PLAY");
    EXPECT_EQ(param_of(**a3, "nonce"), "n3");
    EXPECT_EQ(param_of(**a3, "nc"), "00000001");  // counting restarts with the new nonce
    auto r2 = st.on_unauthorized(stale, true, true);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), refused);

    // A fresh connection (a TEARDOWN elsewhere) may answer its own first challenge.
    st.new_connection();
    ASSERT_TRUE(st.on_unauthorized(again, true, false).has_value());
    auto a4 = st.authorization(creds, "rtsp://h/", "TEARDOWN");
    EXPECT_EQ(param_of(**a4, "nonce"), "n2");
    auto r3 = st.on_unauthorized(first, true, false);
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error(), refused);
    // No header on a later 401 is a refusal too.
    st.new_connection();
    auto r4 = st.on_unauthorized(std::nullopt, true, false);
    ASSERT_FALSE(r4.has_value());
    EXPECT_EQ(r4.error(), refused);
}

}  // namespace

namespace {

TEST(AuthChallenges, MutatedChallengesNeverCrash) {
    const std::string base =
        "Digest realm=\"GStreamer RTSP Server\", nonce=\"6cd1fb9de33aa4dc\", qop=\"auth\", "
        "algorithm=MD5-sess, stale=true, Basic realm=\"x\"";
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string m = base;
        for (int e = 0; e < 1 + static_cast<int>(rng() % 6) && !m.empty(); ++e) {
            const std::size_t at = rng() % m.size();
            if (rng() % 2)
                m[at] = "\",= \\abc"[rng() % 8];
            else
                m.erase(at, 1 + rng() % 8);
        }
        AuthState st;
        if (st.on_unauthorized(m, true, false)) {
            auto v = st.authorization(RtspCredentials{"u", "p"}, "rtsp://h/", "DESCRIBE");
            EXPECT_TRUE(v.has_value());
        }
    }
}

}  // namespace
}  // namespace auth_test
