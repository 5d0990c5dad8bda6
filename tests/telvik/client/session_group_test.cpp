#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/stale.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"
#include "support/async.hpp"
#include "telvik/client/options.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace session_group_test {
namespace {

using namespace telvik::client;
namespace err = telvik::error;

TEST(Tool, Live555TcpBugVersions) {
    const std::string p = "LIVE555 Streaming Media v";
    struct Case {
        std::string text;
        bool buggy;
    };
    const Case cases[] = {
        {p + "2017.06.03", true},
        {p + "2017.06.04", false},
        {p + "2012.01.01", true},
        {p + "0000.00.00", false},
        {p, false},
        {p + "2016", true},
        {p + "2017.06.04x", false},
        {"live555 streaming media v2012.01.01", false},
        {"LIVE555 Streaming Media 2012.01.01", false},
        {"GStreamer", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tool(c.text).has_live555_tcp_bug(), c.buggy) << c.text;
    EXPECT_EQ(fmt::format("{:?}", Tool("a\"b")), R"("a\"b")");
}

TEST(SessionGroup, AddAndRemove) {
    SessionGroup g;
    EXPECT_EQ(g.add(false), 0u);
    EXPECT_EQ(g.add(true), 1u);
    EXPECT_EQ(g.add(false), 2u);
    EXPECT_EQ(g.first_tcp(), 1u);
    EXPECT_TRUE(g.try_remove_seqnum(0));
    auto s = g.sessions();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].seqnum, 2u);  // the former third entry is first now
    EXPECT_EQ(s[1].seqnum, 1u);
    EXPECT_FALSE(g.try_remove_seqnum(0));
    EXPECT_TRUE(g.try_remove_seqnum(1));
    EXPECT_EQ(g.first_tcp(), std::nullopt);
    EXPECT_EQ(g.add(true), 3u);  // never reused
    EXPECT_TRUE(g.debug_id().starts_with("0x"));
}

TEST(SessionOptions, BuildersAndUserAgent) {
    auto group = std::make_shared<SessionGroup>();
    SessionOptions o;
    o.session_group(group)
        .credentials(RtspCredentials{"admin", "s3cret"})
        .teardown(TearDownPolicy::Always)
        .session_id(SessionIdPolicy::Reject)
        .unassigned_channel(UnassignedChannelPolicy::Auto);
    EXPECT_EQ(o.group, group);
    EXPECT_EQ(o.user_agent_text(), "telvik_0.4.19");
    EXPECT_TRUE(o.set_user_agent("qelvor/1.0"));
    EXPECT_EQ(o.user_agent_text(), "qelvor/1.0");
    // A bad user agent is an error value, never an abort; the old value stays.
    EXPECT_FALSE(o.set_user_agent("bad\x01agent"));
    EXPECT_FALSE(o.set_user_agent("trailing "));
    EXPECT_EQ(o.user_agent_text(), "qelvor/1.0");
    EXPECT_EQ(fmt::format("{:?}", *o.creds),
              R"(RtspCredentials { username: "admin", password: "<redacted>" })");
    EXPECT_EQ(session_id_policy_from_code(2), SessionIdPolicy::KeepFirst);
    EXPECT_EQ(session_id_policy_from_code(1), SessionIdPolicy::Reject);
    EXPECT_EQ(session_id_policy_from_code(7), SessionIdPolicy::Reject);
}

std::mutex g_mutex;
std::vector<std::string> g_lines;
void capture(std::string_view line) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(line);
}
std::vector<std::string> take_lines() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_lines, {});
}

class StaleSessions : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::init("off,telvik::client=debug", "never");
        platform::log::set_sink(capture);
        take_lines();
    }
    void TearDown() override {
        platform::log::set_sink(nullptr);
        platform::log::init("info", "never");
    }
    static bool wait_until(const std::function<bool()>& cond) {
        return test_support::wait_until(cond, std::chrono::seconds(20));
    }
    const err::ConnectionContext conn = err::ConnectionContext::dummy();
    const err::RtspMessageContext msg = err::RtspMessageContext::dummy();
    const std::optional<Tool> buggy = Tool("LIVE555 Streaming Media v2012.01.01");
};

TEST_F(StaleSessions, NoGroupOnlyLogs) {
    platform::runtime::Runtime rt;
    SessionOptions o;
    note_stale_live555_data(rt.executor(), buggy, o, conn, 4, msg);
    auto lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG telvik::client] Not tracking stale session because there's no "
                            "session group."),
              std::string::npos);
    // Another server's tool warns first.
    note_stale_live555_data(rt.executor(), Tool("GStreamer"), o, conn, 4, msg);
    lines = take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARN  telvik::client] saw unexpected RTSP packet. This is presumed to "
                            "be due to a bug in old\\n             live555 servers' TCP handling, "
                            "though tool attribute Some(\"GStreamer\") does not refer to a "
                            "known-buggy version. Consider switching to UDP.\\n\\nconn: "
                            "ConnectionContext {"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\\nchannel: 4\\nmsg: RtspMessageContext { pos: 0"), std::string::npos);
    note_stale_live555_data(rt.executor(), std::nullopt, o, conn, 4, msg);
    lines = take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("tool attribute None does not"), std::string::npos);
}

TEST_F(StaleSessions, EntryExplainsLaterDataAndExpiresAfter65Seconds) {
    platform::runtime::ManualClock clock;
    platform::runtime::Runtime rt;
    auto group = std::make_shared<SessionGroup>(clock);
    SessionOptions o;
    o.session_group(group);
    const std::string id = '"' + group->debug_id() + '"';

    note_stale_live555_data(rt.executor(), buggy, o, conn, 2, msg);
    ASSERT_EQ(group->sessions().size(), 1u);
    note_stale_live555_data(rt.executor(), buggy, o, conn, 2, msg);  // explained by the first
    ASSERT_EQ(group->sessions().size(), 1u);
    auto lines = take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("adding stale session " + id + "/0 that will expire in 65 seconds."),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("plausibly explained by known stale session " + id +
                            "/0. Not adding a session entry."),
              std::string::npos)
        << lines[1];

    clock.advance(std::chrono::seconds(64));
    // Once the expiry has looked at the clock again and gone back to sleep.
    EXPECT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
    EXPECT_EQ(group->sessions().size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(wait_until([&] { return group->sessions().empty(); }));
    EXPECT_FALSE(group->try_remove_seqnum(0));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(g_mutex);
        return !g_lines.empty();
    }));
    lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("Stale live555 file descriptor bug session " + id + "/0 presumed expired."),
        std::string::npos);
}

TEST_F(StaleSessions, UdpEntryDoesNotExplainAndMissingEntryWarns) {
    platform::runtime::ManualClock clock;
    platform::runtime::Runtime rt;
    auto group = std::make_shared<SessionGroup>(clock);
    SessionOptions o;
    o.session_group(group);
    const auto udp = group->add(false);  // a dropped UDP session awaiting TEARDOWN
    note_stale_live555_data(rt.executor(), buggy, o, conn, 0, msg);
    ASSERT_EQ(group->sessions().size(), 2u);
    const auto stale = group->first_tcp();
    ASSERT_TRUE(stale);
    // Someone removed it before it expired.
    EXPECT_TRUE(group->try_remove_seqnum(*stale));
    take_lines();
    clock.advance(std::chrono::seconds(65));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(g_mutex);
        return !g_lines.empty();
    }));
    auto lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN  telvik::client] Unable to find stale live555 file descriptor "
                            "session \"" +
                            group->debug_id() + "\"/1 at expiration"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(group->sessions().size(), 1u);
    EXPECT_EQ(group->sessions()[0].seqnum, udp);
}

}  // namespace
}  // namespace session_group_test
