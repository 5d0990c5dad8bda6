// The capture engine: the settings document and its fingerprint, capture windows in local time,
// the supervisor's worker table against the scripted backend, and both capture loops on a
// manual clock with scripted cameras.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/support.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/waker.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace engine = event::subscribers::camera::capture_engine;
namespace spool = event::publishers::camera::spool;
namespace fs = std::filesystem;
using engine::CameraConfig;
using engine::Window;
using subscribers_test::EnvGuard;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// --- settings ----------------------------------------------------------------------------------

TEST(CameraSettingsTest, ReadsTheDocumentOrRejectsAllOfIt) {
    const std::string bare =
        R"({"uuid":"c1","video_stream_url":null,"source_type":null,"serial_number":null,"username":null,"password":null,"capture_enabled":false,"capture_config":null})";
    struct Case {
        std::string body;
        std::string outcome;  // fingerprints joined by " | ", or the error
    };
    const std::vector<Case> cases = {
        {R"([{"uuid":"c1"}])", bare},
        {R"([["c1"]])", bare},
        {R"( [ {"uuid":"c1","capture_config":null,"extra":{"a":[1]}} ] )", bare},
        {"[]", ""},
        {R"([{"uuid":"c1","username":null}])", bare},
        {R"([{"uuid":"c1","capture_config":{}}])",
         R"({"uuid":"c1","video_stream_url":null,"source_type":null,"serial_number":null,"username":null,"password":null,"capture_enabled":false,"capture_config":{"enabled":false,"windows":[],"snapshot":{"enabled":false,"interval_seconds":0,"respect_windows":false},"recording":{"enabled":false,"mode":"","chunk_seconds":0,"respect_windows":false},"realsense":null}})"},
        {R"([{"uuid":"c\"1","video_stream_url":"","capture_enabled":true,"capture_config":{"enabled":true,"windows":[{"days":[6,5,7],"start":"8:00"}],"snapshot":{"interval_seconds":18446744073709551615},"recording":{"mode":"Continuous","chunk_seconds":11},"realsense":{"fps":30}}}])",
         R"({"uuid":"c\"1","video_stream_url":"","source_type":null,"serial_number":null,"username":null,"password":null,"capture_enabled":true,"capture_config":{"enabled":true,"windows":[{"days":[6,5,7],"start":"8:00","end":""}],"snapshot":{"enabled":false,"interval_seconds":18446744073709551615,"respect_windows":false},"recording":{"enabled":false,"mode":"Continuous","chunk_seconds":11,"respect_windows":false},"realsense":{"color_width":1280,"color_height":720,"fps":30,"depth_fps":5,"depth_enabled":true}}})"},
        {R"([{"uuid":"a"},{"uuid":"b"}])", bare.substr(0, 9) + "a" + bare.substr(11) + " | " +
                                               bare.substr(0, 9) + "b" + bare.substr(11)},
        {R"([{}])", "missing field `uuid` at line 1 column 3"},
        {R"([[]])",
         "invalid length 0, expected struct CameraConfig with 8 elements at line 1 column 3"},
        {R"([["c",null,null,null,null,null,false,null,1]])",
         "trailing characters at line 1 column 43"},
        {R"([{"uuid":"a","uuid":"b"}])", "duplicate field `uuid` at line 1 column 19"},
        {R"([{"uuid":"a","capture_enabled":null}])",
         "invalid type: null, expected a boolean at line 1 column 35"},
        {R"([{"uuid":"a","capture_enabled":1}])",
         "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        {R"([{"uuid":"a","capture_config":{"windows":null}}])",
         "invalid type: null, expected a sequence at line 1 column 45"},
        {R"([{"uuid":"a","capture_config":{"snapshot":null}}])",
         "invalid type: null, expected struct SnapshotCfg at line 1 column 46"},
        {R"([{"uuid":"a","capture_config":{"windows":[{"days":[256]}]}}])",
         "invalid value: integer `256`, expected u8 at line 1 column 54"},
        {R"([{"uuid":"a","capture_config":{"windows":[{"days":[-1]}]}}])",
         "invalid value: integer `-1`, expected u8 at line 1 column 53"},
        {R"([{"uuid":"a","capture_config":{"snapshot":{"interval_seconds":1.5}}}])",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 65"},
        {R"([{"uuid":"a","capture_config":{"recording":{"chunk_seconds":"10"}}}])",
         "invalid type: string \"10\", expected u64 at line 1 column 64"},
        {R"([{"uuid":"good"},{"video_stream_url":"x"}])",
         "missing field `uuid` at line 1 column 41"},
        {R"({"uuid":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"uuid":"a"}] x)", "trailing characters at line 1 column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = engine::read_configs(c.body);
        std::string got;
        if (!read) {
            got = read.error().display();
        } else {
            for (const auto& camera : *read)
                got += (got.empty() ? "" : " | ") + engine::fingerprint(camera);
        }
        EXPECT_EQ(got, c.outcome);
    }
}

TEST(CameraSettingsTest, FingerprintFollowsTheRecordNotTheText) {
    const auto print = [](const std::string& body) {
        auto read = engine::read_configs(body);
        EXPECT_TRUE(read) << body;
        return read && !read->empty() ? engine::fingerprint(read->front()) : std::string();
    };
    const std::string base =
        R"([{"uuid":"c","password":"p","capture_config":{"windows":[{"days":[1,2]}]}}])";
    // Same record: key order, white space, extra keys, defaults written out.
    EXPECT_EQ(
        print(base),
        print(R"([ {"capture_config":{"windows":[{"start":"","days":[1,2]}],"enabled":false,"x":1},
                   "password":"p","capture_enabled":false,"uuid":"c"} ])"));
    // Different record: the password, the order of days, a field no loop uses, "" against null.
    for (
        const std::string other :
        {R"([{"uuid":"c","password":"q","capture_config":{"windows":[{"days":[1,2]}]}}])",
         R"([{"uuid":"c","password":"p","capture_config":{"windows":[{"days":[2,1]}]}}])",
         R"([{"uuid":"c","password":"p","serial_number":"s","capture_config":{"windows":[{"days":[1,2]}]}}])",
         R"([{"uuid":"c","password":"p","capture_config":{"windows":[{"days":[1,2]}],"realsense":{}}}])",
         R"([{"uuid":"c","password":"p","video_stream_url":"","capture_config":{"windows":[{"days":[1,2]}]}}])"})
        EXPECT_NE(print(base), print(other)) << other;
}

// --- windows -----------------------------------------------------------------------------------

TEST(CaptureWindowTest, LocalTimeWeekdaysAndInclusiveBounds) {
    EnvGuard tz("TZ");
    ::setenv("TZ", "Europe/Berlin", 1);
    // Saturday 2026-12-19 08:00:30 in Berlin (UTC+1).
    const std::time_t sat_0800 = 1'797'663'630;
    const auto at = [&](int minutes) { return sat_0800 + minutes * 60; };
    const Window office{{}, "08:00", "17:30"};
    struct Case {
        std::vector<Window> windows;
        std::time_t now;
        bool inside;
    };
    const std::vector<Case> cases = {
        {{}, at(0), true},
        {{office}, at(0), true},
        {{office}, at(-1), false},                            // 07:59
        {{office}, at(9 * 60 + 30), true},                    // 17:30
        {{office}, at(9 * 60 + 31), false},                   // 17:31
        {{Window{{5, 6}, "", ""}}, at(0), true},              // Saturday
        {{Window{{5, 6}, "", ""}}, at(-2 * 24 * 60), false},  // Thursday
        {{Window{{7}, "", ""}}, at(0), false},
        {{Window{{}, "", ""}}, at(0), true},
        {{Window{{}, "8:00", ""}}, at(0), false},  // compares as text: after every time of day
        {{Window{{}, "", "24:00"}}, at(15 * 60), true},
        {{Window{{0}, "", ""}, office}, at(0), true},
        {{office, Window{{0}, "", ""}}, at(0), true},
        // Across midnight, from the window's days into the mornings after them.
        {{Window{{}, "22:00", "06:00"}}, at(14 * 60), true},  // 22:00
        {{Window{{}, "22:00", "06:00"}}, at(14 * 60 - 1), false},
        {{Window{{}, "22:00", "06:00"}}, at(-2 * 60), true},  // 06:00
        {{Window{{}, "22:00", "06:00"}}, at(-2 * 60 + 1), false},
        {{Window{{4}, "22:00", "06:00"}}, at(-3 * 60), true},  // Saturday 05:00, Friday's night
        {{Window{{5}, "22:00", "06:00"}}, at(-3 * 60), false},
        {{Window{{5}, "22:00", "06:00"}}, at(15 * 60), true},  // Saturday 23:00
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engine::in_window_at(cases[i].windows, cases[i].now), cases[i].inside);
    }
    // A changed TZ is seen at once: 08:00 in Berlin is 07:00 in UTC.
    ::setenv("TZ", "UTC", 1);
    EXPECT_FALSE(engine::in_window_at({office}, at(30)));
    EXPECT_TRUE(engine::in_window_at({office}, at(60)));
}

// --- loops and supervisor ----------------------------------------------------------------------

// A scripted camera for the recording loop: each chunk writes a file, takes its time on the
// manual clock, and reports what the script says.
struct Cameras {
    enum class Chunk { samples, empty, fail };
    std::mutex mutex;
    std::vector<std::string> opens;  // "url user pass"
    std::vector<platform::runtime::Clock::time_point> open_times;
    std::vector<std::uint64_t> chunk_lengths;
    std::atomic<int> open_streams{0};
    std::vector<Chunk> script;  // consumed from the front; "samples" when empty
    bool open_fails = false;
    bool block = false;  // chunks wait for ever (until cancelled)

    Chunk next() {
        std::lock_guard lock(mutex);
        if (script.empty())
            return Chunk::samples;
        Chunk c = script.front();
        script.erase(script.begin());
        return c;
    }
};

class FakeStream final : public engine::ChunkStream {
  public:
    FakeStream(Cameras& cams, const platform::runtime::Clock& clock) : cams_(cams), clock_(clock) {
        ++cams_.open_streams;
    }
    ~FakeStream() override { --cams_.open_streams; }
    boost::asio::awaitable<platform::Result<bool>> record(fs::path path,
                                                          std::uint64_t seconds) override {
        {
            std::lock_guard lock(cams_.mutex);
            cams_.chunk_lengths.push_back(seconds);
        }
        std::ofstream(path) << "mp4 " << path.filename().string();
        if (cams_.block) {
            platform::runtime::Waiter waiter(co_await boost::asio::this_coro::executor);
            for (;;)
                co_await waiter.wait();
        }
        co_await platform::runtime::sleep(clock_, std::chrono::seconds(seconds));
        switch (cams_.next()) {
            case Cameras::Chunk::samples:
                co_return true;
            case Cameras::Chunk::empty:
                co_return false;
            case Cameras::Chunk::fail:
                co_return platform::fail("RTSP read timed out");
        }
        co_return false;
    }

  private:
    Cameras& cams_;
    const platform::runtime::Clock& clock_;
};

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() {
        ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
        ::setenv("QELVOR_SPOOL_DIR", (dir / "spool").c_str(), 1);
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        config::set_access_token("tok-1");
        config::set_device_id("dev-1");
        seam->clock = &clock;
        seam->wall_now = [this] { return wall.load(); };
        seam->snapshots.open = [](std::string, std::optional<std::string>,
                                  std::optional<std::string>)
            -> boost::asio::awaitable<platform::Result<
                std::unique_ptr<event::subscribers::camera::capture::FrameSource>>> {
            co_return platform::fail("Unable to connect to RTSP server: refused");
        };
        seam->snapshots.clock = &clock;
        seam->snapshots.sleep = [this](platform::runtime::Clock::duration d) {
            return platform::runtime::sleep(clock, d);
        };
        seam->open_recording = [this](std::string url, std::optional<std::string> user,
                                      std::optional<std::string> pass)
            -> boost::asio::awaitable<platform::Result<std::unique_ptr<engine::ChunkStream>>> {
            {
                std::lock_guard lock(cams.mutex);
                cams.opens.push_back(url + " " + user.value_or("-") + " " + pass.value_or("-"));
                cams.open_times.push_back(clock.now());
            }
            if (cams.open_fails)
                co_return platform::fail("RTSP DESCRIBE failed");
            co_return std::make_unique<FakeStream>(cams, clock);
        };
    }
    ~EngineTest() override {
        config::set_access_token("");
        config::set_device_id("");
    }

    std::vector<spool::SpoolMeta> spooled() const {
        std::vector<spool::SpoolMeta> out;
        if (!fs::exists(dir / "spool"))
            return out;
        for (const auto& e : fs::directory_iterator(dir / "spool"))
            if (e.path().extension() == ".json") {
                std::ifstream in(e.path());
                std::string text((std::istreambuf_iterator<char>(in)), {});
                out.push_back(*spool::read_meta(text));
            }
        return out;
    }
    std::size_t opens() {
        std::lock_guard lock(cams.mutex);
        return cams.opens.size();
    }
    // Waits in real time until a task sleeps on the manual clock again (or `cond` holds): what a
    // task does after the clock moved is done by then, however slow the machine.
    boost::asio::awaitable<bool> parked(std::function<bool()> cond = [] { return false; }) {
        auto settled = [&] { return cond() || clock.sleepers() > 0; };
        co_return co_await test_support::eventually(settled, 30s);
    }
    // Moves the manual clock in small steps until the condition holds (at most `limit`), each
    // step once the task sleeps on the clock again.
    boost::asio::awaitable<bool> advance_until(std::function<bool()> cond,
                                               platform::runtime::Clock::duration limit = 120s) {
        for (auto done = platform::runtime::Clock::duration::zero(); done < limit; done += 250ms) {
            if (!co_await parked(cond))
                co_return false;
            if (cond())
                co_return true;
            clock.advance(250ms);
        }
        co_return co_await parked(cond) && cond();
    }
    std::chrono::milliseconds between_opens(std::size_t a, std::size_t b) {
        std::lock_guard lock(cams.mutex);
        return std::chrono::duration_cast<std::chrono::milliseconds>(cams.open_times.at(b) -
                                                                     cams.open_times.at(a));
    }
    // Moves the manual clock in small steps, each once the task sleeps on it again.
    boost::asio::awaitable<void> advance(platform::runtime::Clock::duration d,
                                         platform::runtime::Clock::duration step = 500ms) {
        for (auto done = platform::runtime::Clock::duration::zero(); done < d; done += step) {
            EXPECT_TRUE(co_await parked());
            clock.advance(step);
        }
        EXPECT_TRUE(co_await parked());
    }

    EnvGuard base_guard{"QELVOR_BACKEND_BASE_URL"};
    EnvGuard spool_guard{"QELVOR_SPOOL_DIR"};
    EnvGuard tmp_guard{"TMPDIR"};
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 201}}}}}};
    test_support::TempDir dir{"qelvor-engine"};
    platform::runtime::ManualClock clock;
    std::atomic<std::time_t> wall{1'797'663'630};  // a Saturday, 07:00:30 UTC
    Cameras cams;
    std::shared_ptr<engine::EngineSeam> seam = std::make_shared<engine::EngineSeam>();
};

engine::Schedule recording_schedule(std::uint64_t chunk, bool respect = false) {
    engine::Schedule s;
    s.enabled = true;
    s.recording = {
        .enabled = true, .mode = "continuous", .chunk_seconds = chunk, .respect_windows = respect};
    return s;
}

CameraConfig camera_with(engine::Schedule s) {
    CameraConfig c;
    c.uuid = "cam-1";
    c.video_stream_url = "rtsp://cam/1";
    c.username = "u";
    c.password = "p";
    c.capture_enabled = true;
    c.capture_config = std::move(s);
    return c;
}

TEST_F(EngineTest, RecordingCutsChunksReopensAfterFailuresAndWaitsOutsideWindows) {
    test_support::LogCapture log("info");
    EnvGuard tz("TZ");
    ::setenv("TZ", "UTC", 1);
    cams.script = {Cameras::Chunk::samples, Cameras::Chunk::samples, Cameras::Chunk::fail,
                   Cameras::Chunk::empty, Cameras::Chunk::samples};
    auto schedule = recording_schedule(5, true);
    schedule.windows = {Window{{}, "07:00", "07:01"}};
    const CameraConfig camera = camera_with(schedule);
    const std::string url = "rtsp://cam/1";
    const std::string device = "dev-9";
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto task =
            platform::runtime::spawn(engine::recording_loop(url, camera, device, schedule, *seam));
        // Two chunks on one stream, then a failed one: a 2 s pause and a new stream.
        auto spooled_n = [&](std::size_t n) { return [&, n] { return spooled().size() == n; }; };
        auto opened_n = [&](std::size_t n) { return [&, n] { return opens() == n; }; };
        auto two_spooled = spooled_n(2);
        EXPECT_TRUE(co_await advance_until(two_spooled));
        EXPECT_EQ(opens(), 1u);
        auto second_open = opened_n(2);
        EXPECT_TRUE(co_await advance_until(second_open));
        EXPECT_NEAR(between_opens(0, 1).count(), 32'000, 600);  // 3 chunks of 10 s, 2 s pause
        EXPECT_TRUE(log.contains("recording segment failed for cam-1: RTSP read timed out"));
        // An empty chunk: nothing spooled, no line, reopened after the pause.
        auto third_open = opened_n(3);
        EXPECT_TRUE(co_await advance_until(third_open));
        EXPECT_NEAR(between_opens(1, 2).count(), 12'000, 600);
        EXPECT_EQ(spooled().size(), 2u);
        // The window closes during the next chunk: it is finished and spooled, then the stream
        // closes after the pause and the loop waits in 20 s steps. (The chunk begins on the
        // stream's own thread, after the opening: it has begun before the window closes.)
        auto fifth_chunk = [&] {
            std::lock_guard lock(cams.mutex);
            return cams.chunk_lengths.size() == 5;
        };
        EXPECT_TRUE(co_await test_support::eventually(fifth_chunk));
        wall = 1'797'663'630 + 120;
        auto closed = [&] { return spooled().size() == 3 && cams.open_streams.load() == 0; };
        EXPECT_TRUE(co_await advance_until(closed));
        co_await advance(60s);
        EXPECT_EQ(opens(), 3u);
        wall = 1'797'663'630 + 7 * 24 * 3600;
        auto fourth_open = opened_n(4);
        EXPECT_TRUE(co_await advance_until(fourth_open, 21s));
        task.abort();
        co_await task.join();
    }());
    EXPECT_EQ(cams.open_streams.load(), 0);
    EXPECT_EQ(log.count("camera cam-1 continuous recording in 10s chunks"), 1u);
    for (auto len : cams.chunk_lengths)
        EXPECT_EQ(len, 10u);
    for (const auto& m : spooled()) {
        EXPECT_EQ(m.kind, "recording");
        EXPECT_EQ(m.camera_uuid, "cam-1");
        EXPECT_EQ(m.device_id, "dev-9");
        EXPECT_EQ(m.duration_seconds, 10u);
        EXPECT_EQ(m.uuid.size(), 36u);
        EXPECT_TRUE(fs::exists(dir / "spool" / (m.uuid + ".mp4")));
    }
    EXPECT_EQ(cams.opens.front(), "rtsp://cam/1 u p");
    // Every chunk's temporary directory is gone.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(EngineTest, RecordingOpenFailuresSpoolFailuresAndSwitchedOffModes) {
    test_support::LogCapture log("info");
    cams.open_fails = true;
    const auto schedule = recording_schedule(11);
    const CameraConfig camera = camera_with(schedule);
    const std::string url = "rtsp://cam/1";
    const std::string device = "dev-1";
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto lowercase = recording_schedule(11);
        lowercase.recording.mode = "Continuous";
        auto disabled = recording_schedule(11);
        disabled.recording.enabled = false;
        co_await engine::recording_loop(url, camera, device, lowercase, *seam);
        co_await engine::recording_loop(url, camera, device, disabled, *seam);
        EXPECT_EQ(opens(), 0u);

        auto task =
            platform::runtime::spawn(engine::recording_loop(url, camera, device, schedule, *seam));
        co_await advance(25s);
        EXPECT_TRUE(
            co_await test_support::eventually([&] { return opens() == 3; }));  // 0, 10, 20 s
        EXPECT_EQ(log.count("recording open failed for cam-1: RTSP DESCRIBE failed"), 3u);

        // A spool that cannot be written: each chunk is lost, the stream stays open.
        cams.open_fails = false;
        const fs::path blocker = dir / "not-a-dir";
        std::ofstream(blocker) << "x";
        ::setenv("QELVOR_SPOOL_DIR", (blocker / "spool").c_str(), 1);
        co_await advance(40s);
        EXPECT_TRUE(co_await test_support::eventually(
            [&] { return log.count("recording spool failed for cam-1") >= 2; }));
        EXPECT_EQ(opens(), 4u);
        task.abort();
        co_await task.join();
    }());
    EXPECT_EQ(log.count("continuous recording in 11s chunks"), 1u);
}

std::size_t entries_in(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST_F(EngineTest, RecordingHoldsAThreadOnlyWhileItsStreamIsOpen) {
    test_support::LogCapture log("info");
    cams.open_fails = true;
    constexpr std::size_t kCameras = 40;
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        const std::size_t threads = entries_in("/proc/self/task");
        const std::size_t fds = entries_in("/proc/self/fd");
        std::vector<platform::runtime::TaskHandle> workers;
        for (std::size_t i = 0; i < kCameras; ++i) {
            CameraConfig camera = camera_with(recording_schedule(10));
            camera.uuid = "cam-" + std::to_string(i);
            workers.push_back(platform::runtime::spawn(engine::camera_worker(camera, seam)));
        }
        // Every camera refused once and now waits to try again: none keeps a thread or the
        // descriptors of a context of its own meanwhile.
        EXPECT_TRUE(co_await test_support::eventually([&] { return opens() >= kCameras; }));
        EXPECT_TRUE(co_await test_support::eventually([&] {
            return entries_in("/proc/self/task") <= threads + 2 &&
                   entries_in("/proc/self/fd") <= fds + 3;
        })) << entries_in("/proc/self/task") - threads
            << " more threads, " << entries_in("/proc/self/fd") - fds << " more descriptors";
        // Reachable again: each open stream runs on a thread of its own. The clock moves once
        // every camera waits on it to try again.
        cams.open_fails = false;
        EXPECT_TRUE(co_await test_support::eventually([&] { return clock.sleepers() >= kCameras; }))
            << clock.sleepers() << " cameras waiting";
        clock.advance(10s);
        EXPECT_TRUE(co_await test_support::eventually([&] {
            return cams.open_streams.load() == static_cast<int>(kCameras) &&
                   entries_in("/proc/self/task") >= threads + kCameras;
        }));
        for (auto& w : workers)
            w.abort();
        for (auto& w : workers)
            co_await w.join();
        EXPECT_TRUE(co_await test_support::eventually(
            [&] { return entries_in("/proc/self/task") <= threads + 2; }));
    }());
    EXPECT_EQ(cams.open_streams.load(), 0);
    EXPECT_EQ(log.count("recording open failed for cam-"), kCameras);
}

TEST_F(EngineTest, SnapshotsEveryPeriodInsideWindowsAndFailuresReportedAtOnce) {
    test_support::LogCapture log("info");
    EnvGuard tz("TZ");
    ::setenv("TZ", "UTC", 1);
    engine::Schedule schedule;
    schedule.enabled = true;
    schedule.snapshot = {.enabled = true, .interval_seconds = 0, .respect_windows = true};
    schedule.windows = {Window{{}, "07:00", "07:00"}};
    const CameraConfig camera = camera_with(schedule);
    const std::string url = "rtsp://cam/1";
    const std::string device = "dev-7";
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto task =
            platform::runtime::spawn(engine::snapshot_loop(url, camera, device, schedule, *seam));
        // First at once, then one per 5 s.
        EXPECT_TRUE(co_await test_support::eventually([&] {
            return backend.requests_to("/fleet-devices/event/camera/snapshot").size() == 1;
        }));
        co_await advance(10s);
        EXPECT_TRUE(co_await test_support::eventually([&] {
            return backend.requests_to("/fleet-devices/event/camera/snapshot").size() == 3;
        }));
        // Outside the window: ticks pass without a capture.
        wall = 1'797'663'630 + 60;
        co_await advance(15s);
        EXPECT_EQ(backend.requests_to("/fleet-devices/event/camera/snapshot").size(), 3u);
        task.abort();
        co_await task.join();
    }());
    EXPECT_EQ(log.count("camera cam-1 scheduled snapshots every 5s"), 1u);
    EXPECT_EQ(log.count("scheduled snapshot failed for cam-1: Unable to connect"), 3u);
    const auto reports = backend.requests_to("/fleet-devices/event/camera/snapshot");
    ASSERT_FALSE(reports.empty());
    std::map<std::string, std::string> fields;
    for (const auto& p : reports[0].at("parts"))
        fields[p.at("name")] = p.at("value");
    EXPECT_EQ(fields.at("device_id"), "dev-7");
    EXPECT_EQ(fields.at("status"), "failed");
    EXPECT_EQ(fields.at("camera_uuid"), "cam-1");
    EXPECT_NE(fields.at("error").find("Unable to connect to RTSP server: refused"),
              std::string::npos);
    EXPECT_EQ(fields.at("snapshot_uuid").size(), 36u);
    EXPECT_EQ(fields.count("file"), 0u);
    EXPECT_TRUE(spooled().empty());
}

class SupervisorTest : public EngineTest {
  protected:
    void settings(const Json& doc_or_answer, bool raw = false) {
        backend.set_script(
            {{"routes",
              {{"GET /fleet-devices/event/cameras-config",
                raw ? doc_or_answer : Json{{"status", 200}, {"json", doc_or_answer}}}}},
             {"default", {{"status", 201}}}});
    }
    static Json cam(const std::string& uuid, const std::string& password) {
        return {{"uuid", uuid},
                {"video_stream_url", "rtsp://cam/" + uuid},
                {"username", "u"},
                {"password", password},
                {"capture_enabled", true},
                {"capture_config",
                 {{"enabled", true}, {"recording", {{"enabled", true}, {"mode", "continuous"}}}}}};
    }
    std::size_t fetches() const {
        return backend.requests_to("/fleet-devices/event/cameras-config").size();
    }
    boost::asio::awaitable<void> next_pass(std::size_t& seen) {
        clock.advance(60s);
        ++seen;
        EXPECT_TRUE(co_await test_support::eventually([&] { return fetches() >= seen; }));
        // The pass is over once the supervisor waits for its next tick; the workers it started
        // run on their own, so what they do is waited for where it is checked.
        EXPECT_TRUE(co_await parked());
    }
    boost::asio::awaitable<bool> logged(const test_support::LogCapture& log,
                                        const std::string& text, std::size_t n) {
        co_return co_await test_support::eventually([&] { return log.count(text) == n; });
    }
    boost::asio::awaitable<bool> streams(int n) {
        co_return co_await test_support::eventually([&] { return cams.open_streams.load() == n; });
    }
};

TEST_F(SupervisorTest, KeepsOneWorkerPerCameraAndRestartsOnlyChangedOnes) {
    test_support::LogCapture log("info");
    cams.block = true;
    settings(Json::array(
        {cam("a", "pa"),
         cam("b", "pb"),
         {{"uuid", "idle"}, {"capture_enabled", true}, {"capture_config", {{"enabled", true}}}},
         {{"uuid", "rs"},
          {"source_type", "realsense"},
          {"capture_enabled", true},
          {"capture_config", {{"enabled", true}}}}}));
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto task = platform::runtime::spawn(engine::supervisor(backend.base_url() + "//", seam));
        std::size_t passes = 1;
        EXPECT_TRUE(co_await test_support::eventually([&] { return opens() == 2; }));
        EXPECT_EQ(
            test_support::Backend::header(
                backend.requests_to("/fleet-devices/event/cameras-config")[0], "Authorization"),
            "Bearer tok-1");

        // Same settings: nothing restarts; the idle cameras warn again.
        co_await next_pass(passes);
        EXPECT_TRUE(co_await logged(log, "camera idle has no stream URL; capture idle", 2));
        EXPECT_TRUE(co_await logged(log,
                                    "camera rs is realsense but this agent build has no "
                                    "realsense support; capture idle",
                                    2));
        EXPECT_EQ(opens(), 2u);

        // b's password changes: only b restarts, with the new password.
        settings(Json::array({cam("a", "pa"), cam("b", "pb2")}));
        co_await next_pass(passes);
        EXPECT_TRUE(co_await test_support::eventually([&] { return opens() == 3; }));
        EXPECT_EQ(cams.opens.back(), "rtsp://cam/b u pb2");
        EXPECT_TRUE(co_await streams(2));

        // Unreadable answers keep the running workers.
        for (const Json& bad : {Json{{"status", 500}, {"body", "down"}},
                                Json{{"status", 200}, {"json", {{"uuid", "a"}}}},
                                Json{{"status", 200}, {"json", Json::array({{{"x", 1}}})}}}) {
            settings(bad, true);
            co_await next_pass(passes);
        }
        EXPECT_EQ(opens(), 3u);
        EXPECT_EQ(cams.open_streams.load(), 2);
        EXPECT_EQ(log.count("cameras-config fetch failed: HTTP 500 Internal Server Error"), 1u);
        EXPECT_EQ(log.count("cameras-config fetch failed: error decoding response body: invalid "
                            "type: map, expected a sequence"),
                  1u);
        EXPECT_EQ(log.count("cameras-config fetch failed: error decoding response body: missing "
                            "field `uuid`"),
                  1u);

        // a is no longer listed: its worker stops; an empty list stops the rest.
        settings(Json::array({cam("b", "pb2")}));
        co_await next_pass(passes);
        EXPECT_EQ(log.count("capture worker stopped for camera a"), 1u);
        EXPECT_TRUE(co_await streams(1));
        settings(Json::array());
        co_await next_pass(passes);
        EXPECT_EQ(log.count("capture worker stopped for camera b"), 1u);
        EXPECT_TRUE(co_await streams(0));
        task.abort();
        co_await task.join();
    }());
    EXPECT_EQ(log.count("capture supervisor started (poll /fleet-devices/event/cameras-config "
                        "every 60s)"),
              1u);
    EXPECT_EQ(backend.requests_to("/fleet-devices/event/cameras-config")[0].at("target"),
              "/fleet-devices/event/cameras-config");
}

}  // namespace
