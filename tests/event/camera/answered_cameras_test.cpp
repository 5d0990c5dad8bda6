// The saved set of cameras that answered: what the file holds (hashes and times, never a URL),
// its bound, entries past the forget period, and damaged or missing files read as nothing known.
#include "event/subscribers/camera/answered_cameras.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "event/subscribers/support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace answered_cameras_test {
namespace {

namespace store = event::subscribers::camera::answered_cameras;
namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kForget = 600;

bool is_secret(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AnsweredCameras, SavedAndLoadedBackAsKeyedHashesInAPrivateFile) {
    test_support::TempDir dir("qelvor-answered");
    const fs::path file = dir / "state" / "answered_cameras";
    const std::vector<std::string> urls = {"rtsp://admin:hunter2@10.0.0.5:554/Streaming/101",
                                           "rtsp://10.0.0.6/live?token=abcdef0123"};
    store::Contents saved{.secret = store::new_secret(), .entries = {}};
    ASSERT_TRUE(is_secret(saved.secret)) << saved.secret;
    for (std::size_t i = 0; i < urls.size(); ++i)
        saved.entries.push_back(
            {store::key_of(saved.secret, urls[i]), kNow - 10 * static_cast<std::int64_t>(1 + i)});

    ASSERT_EQ(store::save_to(file, saved), std::nullopt);
    EXPECT_EQ(mode_of(file) & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(store::load_from(file, kNow, kForget), saved);

    // Nothing of the URLs is in the file: neither the addresses, nor the credentials.
    const std::string text = read_file(file);
    for (const std::string piece : {"rtsp", "10.0.0", "admin", "hunter2", "abcdef0123", "Stream"})
        EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in\n" << text;

    // The same URL, the same key under one secret; another under another, so a key cannot be
    // looked up in a table made elsewhere.
    EXPECT_EQ(store::key_of(saved.secret, urls[0]), saved.entries[0].key);
    EXPECT_NE(store::key_of(saved.secret, urls[1]), saved.entries[0].key);
    EXPECT_NE(store::key_of(store::new_secret(), urls[0]), saved.entries[0].key);
    EXPECT_NE(store::new_secret(), saved.secret);

    // A second save replaces the first.
    saved.entries.pop_back();
    ASSERT_EQ(store::save_to(file, saved), std::nullopt);
    EXPECT_EQ(store::load_from(file, kNow, kForget), saved);
}

TEST(AnsweredCameras, UnderQelvorStateDir) {
    subscribers_test::EnvGuard env("QELVOR_STATE_DIR");
    ::setenv("QELVOR_STATE_DIR", "/srv/agent-state", 1);
    EXPECT_EQ(store::path(), fs::path("/srv/agent-state/answered_cameras"));
}

TEST(AnsweredCameras, KeepsTheNewestUpToItsBound) {
    test_support::TempDir dir("qelvor-answered");
    const fs::path file = dir / "answered_cameras";
    store::Contents many{.secret = store::new_secret(), .entries = {}};
    const std::size_t extra = 100;
    for (std::size_t i = 0; i < store::kMostEntries + extra; ++i)
        many.entries.push_back({store::key_of(many.secret, "rtsp://cam/" + std::to_string(i)),
                                kNow - static_cast<std::int64_t>(i % 500)});
    ASSERT_EQ(store::save_to(file, many), std::nullopt);
    const store::Contents back = store::load_from(file, kNow, kForget);
    ASSERT_EQ(back.entries.size(), store::kMostEntries);
    // What was left out is as old as the oldest kept, or older.
    std::int64_t oldest_kept = kNow;
    for (const auto& e : back.entries)
        oldest_kept = std::min(oldest_kept, e.answered_at);
    std::size_t newer_left_out = 0;
    for (const auto& e : many.entries)
        newer_left_out +=
            e.answered_at > oldest_kept &&
            std::find(back.entries.begin(), back.entries.end(), e) == back.entries.end();
    EXPECT_EQ(newer_left_out, 0u);

    // A file with more lines than that is not one of ours.
    std::string text = store::render({.secret = many.secret, .entries = {}});
    for (std::size_t i = 0; i <= store::kMostEntries; ++i)
        text += std::string(32, 'a') + " " + std::to_string(kNow) + "\n";
    write_file(file, text);
    EXPECT_TRUE(store::load_from(file, kNow, kForget).entries.empty());
}

TEST(AnsweredCameras, EntriesPastTheForgetPeriodAreDropped) {
    test_support::TempDir dir("qelvor-answered");
    const fs::path file = dir / "answered_cameras";
    store::Contents saved{.secret = store::new_secret(), .entries = {}};
    for (const std::int64_t age : {std::int64_t{0}, std::int64_t{1}, kForget - 1, kForget,
                                   kForget + 1, std::int64_t{86'400}})
        saved.entries.push_back(
            {store::key_of(saved.secret, "rtsp://cam/" + std::to_string(age)), kNow - age});
    saved.entries.push_back({store::key_of(saved.secret, "rtsp://ahead"), kNow + 30});
    ASSERT_EQ(store::save_to(file, saved), std::nullopt);
    std::vector<std::int64_t> ages;
    for (const auto& e : store::load_from(file, kNow, kForget).entries)
        ages.push_back(kNow - e.answered_at);
    std::sort(ages.begin(), ages.end());
    EXPECT_EQ(ages, (std::vector<std::int64_t>{-30, 0, 1, kForget - 1}));
}

TEST(AnsweredCameras, MissingOrDamagedFileIsNothingKnown) {
    test_support::TempDir dir("qelvor-answered");
    const fs::path file = dir / "answered_cameras";
    const std::string secret = store::new_secret();
    const std::string good =
        store::render({.secret = secret,
                       .entries = {{std::string(32, 'b'), kNow}, {std::string(32, 'c'), kNow}}});
    ASSERT_EQ(store::parse(good)->entries.size(), 2u);
    const std::string key(32, 'd');
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"empty", ""},
        {"cut in its last line", good.substr(0, good.size() - 3)},
        {"another heading", "qelvor answered cameras 2\nsecret " + secret + "\n"},
        {"short secret", "qelvor answered cameras 1\nsecret abc\n" + key + " 1\n"},
        {"no time", good + key + "\n"},
        {"negative time", good + key + " -5\n"},
        {"time with a sign", good + key + " +5\n"},
        {"time too large", good + key + " 99999999999999999999\n"},
        {"upper-case key", good + std::string(32, 'D') + " 5\n"},
        {"short key", good + "abcd 5\n"},
        {"a URL for a key", good + "rtsp://10.0.0.5/ 5\n"},
        {"trailing blank", good + key + " 5 \n"},
        {"NUL bytes", good + std::string(40, '\0') + "\n"},
        {"too large", good + std::string(2 << 20, '\n')},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        write_file(file, text);
        EXPECT_EQ(store::parse(text), std::nullopt);
        const store::Contents back = store::load_from(file, kNow, kForget);
        EXPECT_TRUE(back.entries.empty());
        EXPECT_TRUE(is_secret(back.secret));
    }
    fs::remove(file);
    EXPECT_TRUE(store::load_from(file, kNow, kForget).entries.empty());
    fs::create_directories(file);  // a directory where the file should be
    EXPECT_TRUE(store::load_from(file, kNow, kForget).entries.empty());
}

TEST(AnsweredCameras, AFailedSaveLeavesTheOldFile) {
    test_support::TempDir dir("qelvor-answered");
    const fs::path file = dir / "answered_cameras";
    const store::Contents first{.secret = store::new_secret(),
                                .entries = {{std::string(32, 'e'), kNow}}};
    ASSERT_EQ(store::save_to(file, first), std::nullopt);
    // The temporary file's place is taken by a directory: that save fails, the file stays.
    fs::create_directories(file.string() + ".tmp/x");
    const auto failed = store::save_to(file, {.secret = first.secret, .entries = {}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("os error"), std::string::npos) << *failed;
    EXPECT_EQ(store::load_from(file, kNow, kForget), first);
    // A state directory that cannot be made.
    write_file(dir / "plain", "x");
    EXPECT_TRUE(store::save_to(dir / "plain" / "answered_cameras", first).has_value());
}

}  // namespace
}  // namespace answered_cameras_test
