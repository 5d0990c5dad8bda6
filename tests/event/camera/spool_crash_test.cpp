// The spool under SIGKILL: a child process (this test binary again) enqueues items and runs the
// uploader against the scripted backend until it is killed at a random moment; after the last
// round a restarted drain empties the spool. Every item whose enqueue returned is uploaded,
// every upload carries the item's whole content, and an item is uploaded twice only when a kill
// fell between the backend's answer and the deletion (at most one per kill).
//
// QELVOR_SPOOL_CRASH_ROUNDS sets the number of rounds (default 5; 20 for a run by hand).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "event/publishers/camera/spool.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/uuid.hpp"
#include "support/backend.hpp"
#include "support/files.hpp"
#include "support/self_rerun.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = event::publishers::camera::spool;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::sha256_hex;

// The content of an item is a function of its uuid, so the parent can check every upload.
std::string content_of(const std::string& uuid) {
    std::size_t h = std::hash<std::string>{}(uuid);
    const std::size_t size = 1000 + h % 300000;
    std::string out;
    out.reserve(size);
    while (out.size() < size)
        out += uuid;
    out.resize(size);
    return out;
}

void append_line(const fs::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// The child: produce and upload until killed.
TEST(SpoolCrashChild, ProducesAndUploadsUntilKilled) {
    const char* work = ::getenv("QELVOR_SPOOL_CRASH_CHILD");
    if (!work)
        GTEST_SKIP() << "runs only as the child of SpoolCrashTest";
    const fs::path dir = work;
    config::set_access_token("tok");
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        spool::UploaderSettings settings;
        settings.period = 30ms;
        auto uploader = platform::runtime::spawn(spool::run(settings));
        for (int i = 0;; ++i) {
            const std::string uuid = platform::uuid_v4();
            const bool recording = i % 3 == 0;
            const fs::path file = dir / "work" / (uuid + (recording ? ".mp4" : ".jpg"));
            std::ofstream(file, std::ios::binary) << content_of(uuid);
            spool::SpoolMeta meta{
                .kind = recording ? "recording" : "snapshot",
                .uuid = uuid,
                .camera_uuid = "cam",
                .device_id = "dev",
                .duration_seconds = recording ? std::optional<std::uint64_t>(10) : std::nullopt,
                .depth_ext = std::nullopt};
            auto queued = co_await spool::enqueue(file, std::move(meta));
            if (queued)
                append_line(dir / "enqueued", uuid);
            co_await platform::runtime::sleep(std::chrono::milliseconds(3));
        }
    }());
}

TEST(SpoolCrashTest, KilledAtRandomMomentsLosesNothingAndUploadsNoHalfItem) {
    test_support::TempDir dir{"qelvor-spool-crash"};
    fs::create_directories(dir / "work");
    const fs::path root = dir / "spool";
    test_support::Backend backend{
        test_support::Backend::Options{.script = {{"default", {{"status", 201}}}}}};
    int rounds = 5;
    if (const char* r = ::getenv("QELVOR_SPOOL_CRASH_ROUNDS"))
        rounds = std::max(1, std::atoi(r));

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> wait_ms(0, 750);
    const test_support::SelfRerun child(
        "SpoolCrashChild.ProducesAndUploadsUntilKilled",
        {"QELVOR_SPOOL_CRASH_CHILD=" + dir.path().string(), "QELVOR_SPOOL_DIR=" + root.string(),
         "QELVOR_BACKEND_BASE_URL=" + backend.base_url(), "TMPDIR=" + (dir / "work").string()});
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto enqueued_bytes = [&] {
        std::error_code ec;
        const auto n = fs::file_size(dir / "enqueued", ec);
        return ec ? std::uintmax_t{0} : n;
    };
    for (int round = 0; round < rounds; ++round) {
        const std::uintmax_t before = enqueued_bytes();
        const pid_t pid = child.start(null);
        ASSERT_GE(pid, 0);
        // Kill only once the child is spooling: a slow start (sanitizers) would otherwise end
        // every round before the first item.
        const auto started = std::chrono::steady_clock::now();
        while (enqueued_bytes() <= before &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    }

    ::close(null);

    // The restart: drain what is left.
    ::setenv("QELVOR_BACKEND_BASE_URL", backend.base_url().c_str(), 1);
    config::set_access_token("tok");
    platform::runtime::Runtime rt;
    ASSERT_TRUE(rt.block_on(spool::drain(root)));
    config::set_access_token("");
    ::unsetenv("QELVOR_BACKEND_BASE_URL");
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_NE(e.path().extension(), ".json") << e.path();

    std::set<std::string> enqueued;
    {
        std::ifstream in(dir / "enqueued");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                enqueued.insert(line);
    }
    ASSERT_GT(enqueued.size(), 0u);
    std::map<std::string, int> uploaded;
    for (const auto& r : backend.requests()) {
        // A body cut short by the kill is a broken transfer, not an upload.
        const auto length = test_support::Backend::header(r, "Content-Length");
        if (length && std::stoull(*length) != r.at("body_size").get<std::uint64_t>())
            continue;
        std::string uuid, sha;
        for (const auto& p : r.at("parts")) {
            if (p.at("name") == "snapshot_uuid" || p.at("name") == "recording_uuid")
                uuid = p.at("value");
            if (p.at("name") == "file")
                sha = p.at("sha256");
        }
        ASSERT_FALSE(uuid.empty());
        EXPECT_EQ(sha, sha256_hex(content_of(uuid))) << "half-written upload of " << uuid;
        ++uploaded[uuid];
    }
    int duplicates = 0;
    for (const auto& [uuid, n] : uploaded)
        duplicates += n - 1;
    for (const auto& uuid : enqueued)
        EXPECT_TRUE(uploaded.contains(uuid)) << "lost " << uuid;
    EXPECT_LE(duplicates, rounds);
    std::cout << rounds << " rounds: " << enqueued.size() << " enqueued, " << uploaded.size()
              << " uploaded, " << duplicates << " uploaded twice\n";
}

}  // namespace
