// The upload spool: side records, the hand-over of captures, the directory checks, and the
// uploader's retention and upload passes (sparse files and set modification times for the caps,
// the scripted backend for the uploads).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "event/subscribers/support.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/waker.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = event::publishers::camera::spool;
namespace fs = std::filesystem;
using spool::SpoolMeta;
using subscribers_test::EnvGuard;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::mode_of;
using test_support::read_file;
using test_support::run;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// A sparse file of `size` bytes whose modification time is `at`.
void sparse(const fs::path& p, std::uint64_t size, std::chrono::system_clock::time_point at) {
    write_file(p, "");
    fs::resize_file(p, size);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

SpoolMeta meta(std::string kind, std::string uuid) {
    return SpoolMeta{.kind = std::move(kind),
                     .uuid = std::move(uuid),
                     .camera_uuid = "cam-1",
                     .device_id = "dev-1",
                     .duration_seconds = std::nullopt,
                     .depth_ext = std::nullopt};
}

TEST(SpoolMetaTest, ReadsBothShapesAndWritesEveryKey) {
    struct Case {
        std::string text;
        std::string outcome;  // the record written back, or the error
    };
    const std::vector<Case> cases = {
        {R"({"kind":"snapshot","uuid":"u","device_id":"d"})",
         R"({"kind":"snapshot","uuid":"u","camera_uuid":null,"device_id":"d","duration_seconds":null,"depth_ext":null})"},
        {R"({"depth_ext":"depth.tar","x":[1,{}],"duration_seconds":10,"device_id":"d","camera_uuid":null,"uuid":"u","kind":"recording"})",
         R"({"kind":"recording","uuid":"u","camera_uuid":null,"device_id":"d","duration_seconds":10,"depth_ext":"depth.tar"})"},
        {R"(["snapshot","u","c","d"])",
         R"({"kind":"snapshot","uuid":"u","camera_uuid":"c","device_id":"d","duration_seconds":null,"depth_ext":null})"},
        {R"(["recording","u",null,"d",5,null])",
         R"({"kind":"recording","uuid":"u","camera_uuid":null,"device_id":"d","duration_seconds":5,"depth_ext":null})"},
        {R"(["snapshot","u","c"])",
         "invalid length 3, expected struct SpoolMeta with 6 elements at line 1 column 20"},
        {R"(["snapshot","u","c","d",1,null,7])", "trailing characters at line 1 column 32"},
        {R"({"kind":"snapshot","device_id":"d"})", "missing field `uuid` at line 1 column 35"},
        {R"({"kind":"snapshot","uuid":"u","uuid":"v","device_id":"d"})",
         "duplicate field `uuid` at line 1 column 36"},
        {R"({"kind":"snapshot","uuid":"u","device_id":"d","duration_seconds":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 67"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"7", "invalid type: integer `7`, expected struct SpoolMeta at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = spool::read_meta(c.text);
        EXPECT_EQ(read ? spool::to_json(*read) : read.error().display(), c.outcome);
    }
}

TEST(SpoolMetaTest, FieldsThatBecomeFileNamesArePlain) {
    struct Case {
        std::string uuid;
        std::optional<std::string> depth_ext;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"3f0c-ab", std::nullopt, true},
        {"a.b", "depth.png", true},
        {"u", "depth.tar", true},
        {"", std::nullopt, false},
        {".", std::nullopt, false},
        {"..", std::nullopt, false},
        {"../etc/x", std::nullopt, false},
        {"a/b", std::nullopt, false},
        {std::string("a\0b", 3), std::nullopt, false},
        {"u", "png", false},
        {"u", "depth.png/../../x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        SpoolMeta m = meta("snapshot", c.uuid);
        m.depth_ext = c.depth_ext;
        EXPECT_EQ(spool::check_meta(m).has_value(), c.ok);
    }
}

TEST(SpoolRootTest, FromTheEnvironmentOrTheTemporaryDirectory) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    EnvGuard tmpdir("TMPDIR");
    test_support::TempDir tmp{"qelvor-tmpdir"};
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::unsetenv("QELVOR_SPOOL_DIR");
    EXPECT_EQ(spool::spool_root(), tmp / "qelvor-spool");
    ::setenv("QELVOR_SPOOL_DIR", "", 1);
    EXPECT_EQ(spool::spool_root(), fs::path(""));
    ::setenv("QELVOR_SPOOL_DIR", "/var/spool/q", 1);
    EXPECT_EQ(spool::spool_root(), fs::path("/var/spool/q"));
    ::setenv("QELVOR_SPOOL_DIR", "\xff", 1);
    EXPECT_EQ(spool::spool_root(), tmp / "qelvor-spool");

    EXPECT_EQ(spool::data_path_for("/s", meta("recording", "u")), fs::path("/s/u.mp4"));
    EXPECT_EQ(spool::data_path_for("/s", meta("snapshot", "u")), fs::path("/s/u.jpg"));
    EXPECT_EQ(spool::data_path_for("/s", meta("Recording", "u")), fs::path("/s/u.jpg"));
}

class EnqueueTest : public ::testing::Test {
  protected:
    test_support::TempDir work{"qelvor-spool-work"};
    test_support::TempDir base{"qelvor-spool-base"};
    fs::path root = base / "a" / "spool";

    fs::path made(const std::string& name, const std::string& content) {
        write_file(work / name, content);
        return work / name;
    }
};

TEST_F(EnqueueTest, MovesTheFileInAndWritesTheSideRecordLast) {
    auto m = meta("recording", "r1");
    m.duration_seconds = 10;
    ASSERT_TRUE(spool::enqueue_into(root, made("r1.mp4", "video"), m, made("d.tar", "depth")));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"r1.mp4", "r1.depth.tar", "r1.json"}));
    EXPECT_EQ(read_file(root / "r1.mp4"), "video");
    EXPECT_EQ(read_file(root / "r1.depth.tar"), "depth");
    EXPECT_EQ(
        read_file(root / "r1.json"),
        R"({"kind":"recording","uuid":"r1","camera_uuid":"cam-1","device_id":"dev-1","duration_seconds":10,"depth_ext":"depth.tar"})");
    EXPECT_FALSE(fs::exists(work / "r1.mp4"));
    EXPECT_EQ(mode_of(root), 0700u);
    for (const auto& n : names_in(root))
        EXPECT_EQ(mode_of(root / n), 0600u) << n;

    // Names: the source's extension as it is, "bin" without one, depth by kind; the same uuid
    // again replaces the item.
    ASSERT_TRUE(spool::enqueue_into(root, made("x", "a"), meta("snapshot", "s1"), std::nullopt));
    ASSERT_TRUE(
        spool::enqueue_into(root, made("y.JPG", "b"), meta("snapshot", "s2"), made("d.png", "p")));
    ASSERT_TRUE(
        spool::enqueue_into(root, made("z.jpg", "new"), meta("snapshot", "s2"), std::nullopt));
    EXPECT_EQ(names_in(root),
              (std::set<std::string>{"r1.mp4", "r1.depth.tar", "r1.json", "s1.bin", "s1.json",
                                     "s2.JPG", "s2.depth.png", "s2.jpg", "s2.json"}));
    EXPECT_EQ(read_file(root / "s2.jpg"), "new");
    EXPECT_EQ(spool::read_meta(read_file(root / "s2.json"))->depth_ext, std::nullopt);
}

TEST_F(EnqueueTest, CopiesAcrossFileSystems) {
    const fs::path shm = "/dev/shm/qelvor-spool-src-" + std::to_string(::getpid());
    write_file(shm, std::string(200000, 'v'));
    ASSERT_TRUE(spool::enqueue_into(root, shm, meta("snapshot", "c1"), std::nullopt));
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_EQ(read_file(root / "c1.bin"), std::string(200000, 'v'));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"c1.bin", "c1.json"}));
}

TEST_F(EnqueueTest, RefusesADirectoryThatIsNotPrivate) {
    EnvGuard state("QELVOR_STATE_DIR");
    fs::create_directories(base / "real");
    fs::create_directories(base / "open");
    fs::create_directories(base / "theirs");
    fs::create_directories(base / "state");
    fs::create_symlink(base / "real", base / "link");
    ::chmod((base / "open").c_str(), 0777);
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    ::setenv("QELVOR_STATE_DIR", (base / "state").c_str(), 1);
    write_file(base / "state" / "apps_state.json", "{}");

    struct Case {
        std::string dir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"link", "is a symbolic link; refusing to use it"},
        {"link/", "is a symbolic link; refusing to use it"},
        {"link/.", "is a symbolic link; refusing to use it"},
        {"open", "is writable by group or others (mode 777); refusing to use it"},
        {"theirs", "belongs to another user (uid 65534); refusing to use it"},
        {"state", "is the state directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const fs::path source = made("p.jpg", "pic");
        auto done = spool::enqueue_into(base / c.dir, source, meta("snapshot", "u"), std::nullopt);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().display().find(c.error), std::string::npos)
            << done.error().display();
        EXPECT_TRUE(fs::exists(source));
        // Nothing deleted by the uploader either.
        auto capped = run(spool::enforce_caps(base / c.dir));
        EXPECT_FALSE(capped);
        EXPECT_FALSE(run(spool::drain(base / c.dir)));
    }
    EXPECT_TRUE(names_in(base / "real").empty());
    EXPECT_EQ(names_in(base / "state"), std::set<std::string>{"apps_state.json"});

    // A uuid that is not a plain name is refused before anything is touched.
    const fs::path source = made("q.jpg", "pic");
    EXPECT_FALSE(spool::enqueue_into(root, source, meta("snapshot", "../q"), std::nullopt));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(EnqueueTest, EmptyRootIsTheWorkingDirectoryAndAsyncFormsUseTheEnvironment) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    ::setenv("QELVOR_SPOOL_DIR", root.c_str(), 1);
    const fs::path source = made("a.jpg", "pic");
    auto m = meta("snapshot", "e1");
    ASSERT_TRUE(run(spool::enqueue(source, m)));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"e1.jpg", "e1.json"}));
    ASSERT_TRUE(run(spool::move_into(made("b.jpg", "b"), root / "moved.jpg")));
    EXPECT_EQ(read_file(root / "moved.jpg"), "b");

    const fs::path cwd = fs::current_path();
    ::chmod(work.path().c_str(), 0700);
    fs::current_path(work.path());
    auto done = spool::enqueue_into("", made("c.jpg", "c"), meta("snapshot", "w1"), std::nullopt);
    fs::current_path(cwd);
    ASSERT_TRUE(done) << done.error().alternate();
    EXPECT_TRUE(fs::exists(work / "w1.jpg"));
    EXPECT_TRUE(fs::exists(work / "w1.json"));
}

class RetentionTest : public ::testing::Test {
  protected:
    RetentionTest() { fs::permissions(dir.path(), fs::perms::owner_all); }
    test_support::TempDir dir{"qelvor-spool-caps"};
    const std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    spool::UploaderSettings settings{.wall_now = [this] { return now; }};

    platform::Result<void> caps() { return run(spool::enforce_caps(dir.path(), settings)); }
};

TEST_F(RetentionTest, AgeCapIsSevenDaysToTheNanosecond) {
    test_support::LogCapture log("warn");
    sparse(dir / "old.jpg", 10, now - 604800s - 500ms);
    sparse(dir / "old.depth.png", 10, now);
    write_file(dir / "old.json", "{}");
    sparse(dir / "edge.jpg", 10, now - 604800s);
    sparse(dir / "future.mp4", 10, now + 1h);
    sparse(dir / "x.JSON", 10, now - 700000s);     // not a side record
    sparse(dir / "young.json", 0, now - 900000s);  // side records never age
    ASSERT_TRUE(caps());
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"edge.jpg", "future.mp4", "young.json"}));
    EXPECT_EQ(log.count("spool: dropping aged item"), 2u);
    EXPECT_TRUE(log.contains((dir / "old.jpg").string()));
}

TEST_F(RetentionTest, SizeCapDropsTheOldestFirst) {
    test_support::LogCapture log("warn");
    const std::uint64_t gib = 1ull << 30;
    sparse(dir / "a.mp4", gib, now - 30s);
    write_file(dir / "a.json", "{}");
    sparse(dir / "b.mp4", gib, now - 20s);
    sparse(dir / "c.mp4", 0, now - 10s);
    ASSERT_TRUE(caps());  // exactly 2 GiB: nothing to do
    EXPECT_EQ(names_in(dir.path()).size(), 4u);

    sparse(dir / "c.mp4", 1, now - 10s);
    ASSERT_TRUE(caps());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b.mp4", "c.mp4"}));
    EXPECT_EQ(log.count("spool: over size cap, dropping"), 1u);

    // Equal times: the walk keeps the listing order, and a data file takes its depth file along.
    settings.size_cap = 1;
    sparse(dir / "d.jpg", 5, now - 5s);
    sparse(dir / "d.depth.png", 5, now - 1s);
    ASSERT_TRUE(caps());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
}

TEST(RemoveItemTest, DeletesTheEntryItsSideRecordAndItsDepthFiles) {
    struct Case {
        std::string entry;
        std::set<std::string> left;  // of the files below
    };
    const std::vector<std::string> files = {"abc.jpg",       "abc.json",       "abc.depth.png",
                                            "abc.depth.tar", "abc.depth.json", "a.b.mp4",
                                            "a.depth.png",   "a.depth.tar",    "a.b.json"};
    const std::vector<Case> cases = {
        {"abc.jpg", {"abc.depth.json", "a.b.mp4", "a.depth.png", "a.depth.tar", "a.b.json"}},
        {"abc.depth.png",
         {"abc.jpg", "abc.json", "abc.depth.tar", "a.b.mp4", "a.depth.png", "a.depth.tar",
          "a.b.json"}},
        {"a.b.mp4", {"abc.jpg", "abc.json", "abc.depth.png", "abc.depth.tar", "abc.depth.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        test_support::TempDir dir{"qelvor-spool-rm"};
        for (const auto& f : files)
            write_file(dir / f, "x");
        const fs::path entry = dir / c.entry;
        fs::path side = entry;
        side.replace_extension("json");
        spool::remove_item(entry, side);
        EXPECT_EQ(names_in(dir.path()), c.left);
    }
}

class DrainTest : public ::testing::Test {
  protected:
    DrainTest() {
        ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
        config::set_access_token("tok-1");
        fs::permissions(dir.path(), fs::perms::owner_all);
    }
    ~DrainTest() override { config::set_access_token(""); }

    // An item as the producers leave it, its side record `age` old.
    void item(const SpoolMeta& m, std::chrono::seconds age, bool with_data = true) {
        if (with_data)
            write_file(spool::data_path_for(dir.path(), m), "data of " + m.uuid);
        const fs::path side = dir / (m.uuid + ".json");
        write_file(side, spool::to_json(m));
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
            (std::chrono::system_clock::now() - age).time_since_epoch());
        timespec times[2] = {{static_cast<time_t>(s.count()), 0},
                             {static_cast<time_t>(s.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, side.c_str(), times, 0), 0);
    }

    // The running uploader's passes on `clock`, the wall clock following it.
    static spool::UploaderSettings on_clock(const platform::runtime::ManualClock& clock) {
        const auto start = clock.now();
        return {.clock = &clock, .wall_now = [&clock, start] {
                    return std::chrono::system_clock::now() + (clock.now() - start);
                }};
    }

    std::vector<Json> uploads() const {
        std::vector<Json> out;
        for (auto& r : backend.requests())
            if (r.at("path").get<std::string>().starts_with("/fleet-devices/event/camera/"))
                out.push_back(r);
        return out;
    }
    static std::string field(const Json& r, const std::string& name) {
        for (const auto& p : r.at("parts"))
            if (p.at("name") == name)
                return p.at("filename").is_null()
                           ? p.at("value").get<std::string>()
                           : "<file " + p.at("filename").get<std::string>() + ">";
        return "<absent>";
    }
    static std::vector<std::string> fields(const Json& r) {
        std::vector<std::string> out;
        for (const auto& p : r.at("parts"))
            out.push_back(p.at("name").get<std::string>() + "=" + field(r, p.at("name")));
        return out;
    }

    EnvGuard base_guard{"QELVOR_BACKEND_BASE_URL"};
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 201}, {"body", "ok"}}}}}};
    test_support::TempDir dir{"qelvor-spool-drain"};
};

TEST_F(DrainTest, UploadsOldestFirstWithTheRecordsFieldsAndDeletesEachItem) {
    auto rec = meta("recording", "r1");
    rec.duration_seconds = 12;
    rec.depth_ext = "depth.tar";
    write_file(dir / "r1.depth.tar", "tar");
    auto snap = meta("snapshot", "s1");
    snap.camera_uuid.reset();
    snap.device_id = "dev-old";
    auto rec2 = meta("recording", "r2");
    rec2.depth_ext = "depth.tar";  // named but missing: no depth part
    item(rec, 300s);
    item(snap, 200s);
    item(rec2, 100s);
    ASSERT_TRUE(run(spool::drain(dir.path())));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(fields(sent[0]),
              (std::vector<std::string>{"recording_uuid=r1", "device_id=dev-1", "status=completed",
                                        "camera_uuid=cam-1", "file=<file r1.mp4>",
                                        "depth_file=<file r1.depth.tar>", "duration_seconds=12"}));
    EXPECT_EQ(sent[0].at("path"), "/fleet-devices/event/camera/recording");
    EXPECT_EQ(test_support::Backend::header(sent[0], "Authorization"), "Bearer tok-1");
    EXPECT_EQ(fields(sent[1]),
              (std::vector<std::string>{"snapshot_uuid=s1", "device_id=dev-old", "status=completed",
                                        "file=<file s1.jpg>"}));
    EXPECT_EQ(sent[1].at("path"), "/fleet-devices/event/camera/snapshot");
    EXPECT_EQ(fields(sent[2]),
              (std::vector<std::string>{"recording_uuid=r2", "device_id=dev-1", "status=completed",
                                        "camera_uuid=cam-1", "file=<file r2.mp4>"}));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(DrainTest, AFailedUploadEndsThePassAndARefusedOneIsSetAside) {
    test_support::LogCapture log("warn");
    backend.set_script({{"routes",
                         {{"POST /fleet-devices/event/camera/snapshot",
                           Json::array({{{"status", 201}},
                                        {{"status", 422}, {"body", "bad picture"}},
                                        {{"status", 201}},
                                        {{"status", 500}, {"body", "down"}}})}}}});
    for (int i = 1; i <= 5; ++i)
        item(meta("snapshot", "s" + std::to_string(i)), std::chrono::seconds(100 - i));
    ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_EQ(uploads().size(), 4u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"s2.jpg", "s2.rejected", "s4.jpg",
                                                           "s4.json", "s5.jpg", "s5.json"}));
    EXPECT_EQ(log.count("spool: upload refused for s2; set aside as"), 1u);
    EXPECT_EQ(log.count("spool: upload failed for s4: snapshot upload failed (500): down"), 1u);
    EXPECT_FALSE(log.contains("spool drain failed"));

    // Still failing: one failed upload per pass, nothing lost; back up: the rest drains.
    ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_EQ(uploads().size(), 5u);
    EXPECT_EQ(log.count("spool: upload failed for s4"), 2u);
    // The refused item is put back after the first success.
    backend.set_script({{"default", {{"status", 201}}}});
    ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(field(sent[5], "snapshot_uuid"), "s4");
    EXPECT_EQ(field(sent[6], "snapshot_uuid"), "s5");
    EXPECT_EQ(field(sent[7], "snapshot_uuid"), "s2");

    // 401, 408 and 429 may pass later: the item stays and the pass ends.
    for (int status : {401, 408, 429}) {
        SCOPED_TRACE(status);
        backend.set_script({{"default", {{"status", status}}}});
        item(meta("snapshot", "t"), 10s);
        ASSERT_TRUE(run(spool::drain(dir.path())));
        EXPECT_TRUE(fs::exists(dir / "t.json"));
    }
}

// What the backend answered, per item uuid, in order.
std::map<std::string, std::vector<int>> answers_by_item(const std::vector<Json>& sent,
                                                        const std::vector<int>& statuses) {
    std::map<std::string, std::vector<int>> out;
    for (std::size_t i = 0; i < sent.size(); ++i)
        for (const auto& p : sent[i].at("parts"))
            if (p.at("name") == "snapshot_uuid" || p.at("name") == "recording_uuid")
                out[p.at("value").get<std::string>()].push_back(statuses.at(i));
    return out;
}

TEST_F(DrainTest, ItemsSetAsideDuringAnOutageAreDeliveredOnceUploadsSucceedAgain) {
    test_support::LogCapture log("warn");
    backend.set_script({{"default", {{"status", 404}, {"body", "no route"}}}});
    // A record set aside by an earlier run (the plain name, no count).
    write_file(dir / "old.jpg", "data of old");
    write_file(dir / "old.rejected", spool::to_json(meta("snapshot", "old")));
    std::vector<int> statuses;
    // Every upload of a pass gets the same answer.
    const auto pass = [&](int status) {
        ASSERT_TRUE(run(spool::drain(dir.path())));
        statuses.resize(uploads().size(), status);
    };
    for (int i = 1; i <= 3; ++i)
        item(meta("snapshot", "s" + std::to_string(i)), std::chrono::seconds(100 - i));
    pass(404);
    // A pass without a success puts nothing back.
    pass(404);
    item(meta("recording", "r4"), 50s);
    pass(404);
    EXPECT_EQ(uploads().size(), 4u);
    EXPECT_EQ(
        names_in(dir.path()),
        (std::set<std::string>{"old.jpg", "old.rejected", "s1.jpg", "s1.rejected", "s2.jpg",
                               "s2.rejected", "s3.jpg", "s3.rejected", "r4.mp4", "r4.rejected"}));

    // The backend is back: the next capture goes through and takes every set-aside item along.
    backend.set_script({{"default", {{"status", 201}}}});
    item(meta("snapshot", "s5"), 10s);
    pass(201);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    const auto by_item = answers_by_item(uploads(), statuses);
    EXPECT_EQ(by_item, (std::map<std::string, std::vector<int>>{{"old", {201}},
                                                                {"s1", {404, 201}},
                                                                {"s2", {404, 201}},
                                                                {"s3", {404, 201}},
                                                                {"r4", {404, 201}},
                                                                {"s5", {201}}}));
    EXPECT_EQ(log.count("spool: upload refused for"), 4u);
}

// A backend that refuses every other upload, beside an item it refuses every time: the running
// uploader on a manual clock (the wall clock following it), new captures arriving throughout. The
// flapping costs no item its put-backs; the item refused every time goes back after 5, 20 and 60
// minutes and then stays aside, whatever else goes through meanwhile.
TEST_F(DrainTest, AFlappingBackendUsesUpNoPutBacksWhileAnItemRefusedEveryTimeStopsAfterThree) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    const fs::path root = dir / "spool";
    ::setenv("QELVOR_SPOOL_DIR", root.c_str(), 1);
    platform::runtime::ManualClock clock;
    const spool::UploaderSettings settings = on_clock(clock);
    Json flapping = Json::array();
    for (int i = 0; i < 2000; ++i)
        flapping.push_back({{"status", i % 2 == 0 ? 404 : 201}});
    backend.set_script(
        {{"routes",
          {{"POST /fleet-devices/event/camera/recording", {{"status", 422}, {"body", "bad"}}},
           {"POST /fleet-devices/event/camera/snapshot", flapping}}}});
    const auto enqueue = [&](const SpoolMeta& m) {
        const fs::path media = dir / (m.uuid + (m.kind == "snapshot" ? ".jpg" : ".mp4"));
        write_file(media, "data of " + m.uuid);
        ASSERT_TRUE(spool::enqueue_into(root, media, m, std::nullopt));
    };
    enqueue(meta("recording", "bad"));
    // The records the item refused every time had after each pass, with the pass's minute.
    std::vector<std::pair<long, std::string>> bad_records;
    std::set<std::string> ever;
    const auto bad_record = [&] {
        for (const auto& name : names_in(root))
            if (name.starts_with("bad.rejected"))
                return name;
        return std::string("none");
    };
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto task = platform::runtime::spawn(spool::run(settings));
        // Its first pass runs at once, on the spool as it is: captures are added only while it
        // is parked, so that every pass sees the same spool however slow the machine.
        if (!co_await test_support::eventually([&] { return clock.sleepers() > 0; })) {
            ADD_FAILURE() << "the uploader did not park after its first pass";
            co_return;
        }
        int next = 0;
        // A pass every 15 s for 100 minutes: a burst of five captures a pass for the first ten
        // passes, then one capture every sixth pass, the last at minute 78: what is refused
        // then still has its first wait's time to go through.
        const auto start = clock.now();
        for (int pass = 0; pass < 400; ++pass) {
            const int captures = pass < 10 ? 5 : pass % 6 == 0 ? 1 : 0;
            for (int i = 0; i < captures && next < 100; ++i)
                enqueue(meta("snapshot", "s" + std::to_string(next++)));
            clock.advance(spool::kPassPeriod);
            if (!co_await test_support::eventually([&] { return clock.sleepers() > 0; })) {
                ADD_FAILURE() << "the uploader did not park after pass " << pass;
                break;
            }
            for (const auto& name : names_in(root))
                ever.insert(name);
            const std::string now = bad_record();
            if (bad_records.empty() || bad_records.back().second != now)
                bad_records.emplace_back(
                    std::chrono::duration_cast<std::chrono::minutes>(clock.now() - start).count(),
                    now);
        }
        task.abort();
        co_await task.join();
    }());

    for (const auto& name : ever) {
        if (!name.starts_with("bad.")) {
            EXPECT_FALSE(name.ends_with(".rejected.3")) << name;
        }
    }
    EXPECT_EQ(names_in(root), (std::set<std::string>{"bad.mp4", "bad.rejected.3"}));
    long bad_sent = 0;
    for (const auto& r : uploads())
        bad_sent += r.at("path") == "/fleet-devices/event/camera/recording";
    // Its first refusal, its three put-backs, and the tries after other items' successes
    // meanwhile; none after the third put-back.
    EXPECT_EQ(bad_records, (std::vector<std::pair<long, std::string>>{{0, "bad.rejected"},
                                                                      {5, "bad.rejected.1"},
                                                                      {25, "bad.rejected.2"},
                                                                      {85, "bad.rejected.3"}}));
    const long sent_before_last = bad_sent;
    // Its set-aside record waits on: more successes do not bring it back.
    backend.set_script({{"default", {{"status", 201}}}});
    write_file(dir / "more.jpg", "more");
    ASSERT_TRUE(
        spool::enqueue_into(root, dir / "more.jpg", meta("snapshot", "more"), std::nullopt));
    ASSERT_TRUE(run(spool::drain(root, settings)));
    long bad_after = 0;
    for (const auto& r : uploads())
        bad_after += r.at("path") == "/fleet-devices/event/camera/recording";
    EXPECT_EQ(bad_after, sent_before_last);
    EXPECT_EQ(names_in(root), (std::set<std::string>{"bad.mp4", "bad.rejected.3"}));

    // Until the caps remove it.
    spool::UploaderSettings aged{.max_age = 1s,
                                 .wall_now = [] { return std::chrono::system_clock::now() + 24h; }};
    ASSERT_TRUE(run(spool::enforce_caps(root, aged)));
    EXPECT_EQ(names_in(root), std::set<std::string>{});
}

// Set-aside records go back once they have waited their time, with no upload of another item
// needed: 5, 20 and 60 minutes after each set-aside, on the wall clock the settings give.
TEST_F(DrainTest, SetAsideItemsGoBackOnTheirOwnScheduleAtMostThreeTimes) {
    test_support::LogCapture log("warn");
    std::chrono::system_clock::duration offset{};
    spool::UploaderSettings later{
        .wall_now = [&] { return std::chrono::system_clock::now() + offset; }};
    const auto pass = [&](std::chrono::minutes at) {
        offset = at;
        ASSERT_TRUE(run(spool::drain(dir.path(), later)));
    };
    const auto sent_of = [&](const std::string& uuid) {
        return std::ranges::count_if(uploads(), [&](const Json& r) {
            return field(r, "snapshot_uuid") == uuid || field(r, "recording_uuid") == uuid;
        });
    };

    // An outage: both items set aside; a record set aside by an earlier run waits as well.
    backend.set_script({{"default", {{"status", 404}, {"body", "no route"}}}});
    write_file(dir / "old.jpg", "data of old");
    write_file(dir / "old.rejected", spool::to_json(meta("snapshot", "old")));
    item(meta("snapshot", "s1"), 20s);
    item(meta("snapshot", "s2"), 10s);
    pass(0min);
    EXPECT_EQ(uploads().size(), 2u);
    // The backend is back, but nothing new is captured: the items go back once due.
    backend.set_script({{"default", {{"status", 201}}}});
    pass(4min);
    EXPECT_EQ(uploads().size(), 2u);
    pass(5min);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    EXPECT_EQ(uploads().size(), 5u);
    for (const char* uuid : {"old", "s1", "s2"})
        EXPECT_EQ(sent_of(uuid), std::string_view(uuid) == "old" ? 1 : 2) << uuid;

    // Refused every time: put back after 5, 20 and 60 minutes, then aside for good.
    backend.set_script({{"default", {{"status", 422}, {"body", "bad"}}}});
    item(meta("recording", "bad"), 10s);
    struct Step {
        std::chrono::minutes at;
        std::string record;  // the item's record after the pass
        long sent;
    };
    const std::vector<Step> steps = {{0min, "bad.rejected", 1},    {4min, "bad.rejected", 1},
                                     {5min, "bad.rejected.1", 2},  {24min, "bad.rejected.1", 2},
                                     {25min, "bad.rejected.2", 3}, {84min, "bad.rejected.2", 3},
                                     {85min, "bad.rejected.3", 4}, {600min, "bad.rejected.3", 4}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        pass(step.at);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"bad.mp4", step.record}));
        EXPECT_EQ(sent_of("bad"), step.sent);
    }
    EXPECT_EQ(log.count("spool: upload refused for bad; set aside as"), 4u);

    // A wall clock set back behind a set-aside record cannot tell its wait: it goes back.
    backend.set_script({{"default", {{"status", 201}}}});
    write_file(dir / "late.jpg", "data of late");
    write_file(dir / "late.rejected", spool::to_json(meta("snapshot", "late")));
    pass(-60min);
    EXPECT_EQ(sent_of("late"), 1);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"bad.mp4", "bad.rejected.3"}));
}

// The running uploader puts a set-aside item back on its schedule (a manual clock for its passes,
// the wall clock following it).
TEST_F(DrainTest, TheUploaderPutsSetAsideItemsBackWithoutAnotherUpload) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    const fs::path root = dir / "spool";
    ::setenv("QELVOR_SPOOL_DIR", root.c_str(), 1);
    platform::runtime::ManualClock clock;
    const spool::UploaderSettings settings = on_clock(clock);
    backend.set_script({{"default", {{"status", 404}}}});
    write_file(dir / "s.jpg", "pic");
    ASSERT_TRUE(spool::enqueue_into(root, dir / "s.jpg", meta("snapshot", "s"), std::nullopt));
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto task = platform::runtime::spawn(spool::run(settings));
        // Each step waits until the uploader is parked on its clock again.
        const auto advance =
            [&](platform::runtime::Clock::duration d) -> boost::asio::awaitable<bool> {
            clock.advance(d);
            co_return co_await test_support::eventually([&] { return clock.sleepers() > 0; });
        };
        EXPECT_TRUE(co_await advance(0s));
        EXPECT_EQ(names_in(root), (std::set<std::string>{"s.jpg", "s.rejected"}));
        backend.set_script({{"default", {{"status", 201}}}});
        EXPECT_TRUE(co_await advance(4min));
        EXPECT_EQ(uploads().size(), 1u);
        EXPECT_TRUE(co_await advance(1min));
        EXPECT_EQ(uploads().size(), 2u);
        EXPECT_EQ(names_in(root), std::set<std::string>{});
        task.abort();
        co_await task.join();
    }());
}

// A side record that cannot be read stays, unsent, and is warned once, however many passes.
TEST_F(DrainTest, AnUnreadableSideRecordIsWarnedOnce) {
    test_support::LogCapture log("warn");
    struct Case {
        std::string name;
        std::string cause;
    };
    std::vector<Case> cases = {{"dir.json", "Is a directory"},
                               {"link.json", "Too many levels of symbolic links"}};
    fs::create_directory(dir / "dir.json");
    write_file(dir / "target", spool::to_json(meta("snapshot", "link")));
    write_file(dir / "link.jpg", "data");
    fs::create_symlink(dir / "target", dir / "link.json");
    if (::geteuid() != 0) {
        write_file(dir / "locked.json", spool::to_json(meta("snapshot", "locked")));
        ::chmod((dir / "locked.json").c_str(), 0);
        cases.push_back({"locked.json", "Permission denied"});
    }
    item(meta("snapshot", "fine"), 10s);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(log.count("spool: cannot read "), cases.size()) << log.joined();
    for (const auto& c : cases)
        EXPECT_TRUE(log.contains(
            fmt::format("spool: cannot read {}: {}", (dir / c.name).string(), c.cause)))
            << log.joined();

    // Readable again: taken up as any other record.
    fs::remove(dir / "dir.json");
    item(meta("snapshot", "dir"), 10s);
    ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_EQ(field(uploads().back(), "snapshot_uuid"), "dir");
    EXPECT_EQ(log.count("spool: cannot read "), cases.size());
}

TEST_F(DrainTest, TheSpoolDirectoryIsPrivateWhateverTheUmaskAndTrailingSeparators) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    struct Case {
        mode_t umask;
        std::string suffix;
    };
    const std::vector<Case> cases = {{002, ""},  {002, "/"}, {002, "/."}, {002, "//"},
                                     {000, ""},  {000, "/"}, {000, "/."}, {000, "/./"},
                                     {022, "/"}, {077, "/"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("umask {:03o}, \"{}\"", c.umask, c.suffix));
        const fs::path base = dir / ("case" + std::to_string(n));
        const fs::path spool = base / "var" / "spool";
        const std::string uuid = "u" + std::to_string(n++);
        ::setenv("QELVOR_SPOOL_DIR", (spool.string() + c.suffix).c_str(), 1);
        write_file(dir / "capture.jpg", "pic");
        const mode_t old = ::umask(c.umask);
        auto queued = run(spool::enqueue(dir / "capture.jpg", meta("snapshot", uuid)));
        ::umask(old);
        ASSERT_TRUE(queued) << queued.error().alternate();
        EXPECT_EQ(mode_of(spool), 0700u);
        EXPECT_EQ(names_in(spool), (std::set<std::string>{uuid + ".jpg", uuid + ".json"}));
        // The parents made on the way keep the umask's mode.
        EXPECT_EQ(mode_of(base / "var"), 0777u & ~c.umask);

        // The uploader takes the same directory as its own.
        const std::size_t before = uploads().size();
        ASSERT_TRUE(run(spool::drain(spool::spool_root())));
        ASSERT_EQ(uploads().size(), before + 1);
        EXPECT_EQ(field(uploads().back(), "snapshot_uuid"), uuid);
        EXPECT_EQ(names_in(spool), std::set<std::string>{});
    }
}

TEST_F(DrainTest, BadMetaMissingDataAndUnknownKinds) {
    test_support::LogCapture log("warn");
    write_file(dir / "empty.json", "");
    write_file(dir / "empty.jpg", "x");
    write_file(dir / "evil.json", spool::to_json(meta("snapshot", "../evil")));
    auto odd_depth = meta("snapshot", "odd");
    odd_depth.depth_ext = "../../x";
    write_file(dir / "odd.json", spool::to_json(odd_depth));
    item(meta("snapshot", "gone"), 50s, false);
    item(meta("Snapshot", "caps"), 40s);
    write_file(dir / "caps.depth.png", "d");
    auto caps_meta = meta("Snapshot", "caps");
    caps_meta.depth_ext = "depth.png";
    write_file(dir / "caps.json", spool::to_json(caps_meta));
    item(meta("Snapshot", "nofile"), 30s, false);
    write_file(dir / "x.JSON", spool::to_json(meta("snapshot", "x")));
    write_file(dir / "x.jpg", "x");

    ASSERT_TRUE(run(spool::drain(dir.path())));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"empty.jpg", "x.JSON", "x.jpg"}));
    EXPECT_EQ(log.count("spool: bad meta"), 3u);
    EXPECT_TRUE(log.contains("spool: bad meta " + (dir / "empty.json").string() +
                             ": EOF while parsing a value at line 1 column 0; dropping"));
    EXPECT_EQ(log.count("spool: unknown kind Snapshot; dropping caps"), 1u);
    EXPECT_EQ(log.all().size(), 4u) << log.joined();
}

TEST_F(DrainTest, UploaderRunsAPassAtOnceAndThenEveryPeriod) {
    EnvGuard spool_dir("QELVOR_SPOOL_DIR");
    ::setenv("QELVOR_SPOOL_DIR", (dir / "spool").c_str(), 1);
    test_support::LogCapture log("info");
    platform::runtime::ManualClock clock;
    spool::UploaderSettings settings;
    settings.clock = &clock;
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        // The first pass at once, then one per period.
        write_file(dir / "s.jpg", "pic");
        EXPECT_TRUE(
            spool::enqueue_into(dir / "spool", dir / "s.jpg", meta("snapshot", "s"), std::nullopt));
        auto task = platform::runtime::spawn(spool::run(settings));
        EXPECT_TRUE(co_await test_support::eventually([&] { return uploads().size() == 1; }));
        EXPECT_TRUE(
            co_await test_support::eventually([&] { return names_in(dir / "spool").empty(); }));
        write_file(dir / "t.jpg", "pic");
        EXPECT_TRUE(
            spool::enqueue_into(dir / "spool", dir / "t.jpg", meta("snapshot", "t"), std::nullopt));
        co_await test_support::sleep_for(300ms);
        EXPECT_EQ(uploads().size(), 1u);
        clock.advance(14s);
        co_await test_support::sleep_for(100ms);
        EXPECT_EQ(uploads().size(), 1u);
        clock.advance(1s);
        EXPECT_TRUE(co_await test_support::eventually([&] { return uploads().size() == 2; }));
        EXPECT_TRUE(
            co_await test_support::eventually([&] { return names_in(dir / "spool").empty(); }));
        task.abort();
        co_await task.join();
    }());
    EXPECT_TRUE(log.contains("upload spool drainer started at " + (dir / "spool").string()));
    EXPECT_EQ(log.all().size(), 1u) << log.joined();
}

}  // namespace
