// The spool's cost per item on this machine's disk: one enqueue (the finished capture moved in,
// its side record written) timed by wall clock, the producer's own writing of the capture left
// out. Items are a snapshot-sized and a chunk-sized file (10 s at 4 Mbit/s). And one drain pass
// over set-aside records waiting to be put back.
//
// Usage: build/bench_spool_bench [--benchmark_repetitions=N]; SPOOL_BENCH_DIR picks the file
// system (default: the system temporary directory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "event/publishers/camera/spool.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = event::publishers::camera::spool;

fs::path bench_dir() {
    const char* dir = std::getenv("SPOOL_BENCH_DIR");
    fs::path base = dir ? fs::path(dir) : fs::temp_directory_path();
    fs::path out = base / ("qelvor-spool-bench-" + std::to_string(::getpid()));
    fs::create_directories(out / "work");
    return out;
}

void write_capture(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::close(fd);
}

void BM_Enqueue(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path root = dir / "spool";
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'm');
    const bool recording = state.range(0) > (1 << 20);
    for (auto _ : state) {
        const std::string uuid = platform::uuid_v4();
        const fs::path source = dir / "work" / (uuid + (recording ? ".mp4" : ".jpg"));
        write_capture(source, bytes);
        spool::SpoolMeta meta{.kind = recording ? "recording" : "snapshot",
                              .uuid = uuid,
                              .camera_uuid = "cam-1",
                              .device_id = "dev-1",
                              .duration_seconds = std::nullopt,
                              .depth_ext = std::nullopt};
        const fs::path data = spool::data_path_for(root, meta);
        const auto start = std::chrono::steady_clock::now();
        auto queued = spool::enqueue_into(root, source, std::move(meta), std::nullopt);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!queued) {
            state.SkipWithError(queued.error().alternate().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        spool::remove_item(data, root / (uuid + ".json"));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_Enqueue)
    ->Arg(200 << 10)
    ->Arg(5 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// One drain pass over a spool holding only set-aside records that are not due yet: what their
// schedule costs every pass while they wait (no upload is made).
void BM_DrainWaitingSetAside(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path root = dir / "spool";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const std::string uuid = platform::uuid_v4();
        write_capture(root / (uuid + ".jpg"), "jpeg");
        spool::SpoolMeta meta{.kind = "snapshot",
                              .uuid = uuid,
                              .camera_uuid = "cam-1",
                              .device_id = "dev-1",
                              .duration_seconds = std::nullopt,
                              .depth_ext = std::nullopt};
        write_capture(root / (uuid + ".rejected"), spool::to_json(meta));
    }
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto drained = co_await spool::drain(root);
            if (!drained) {
                state.SkipWithError(drained.error().alternate().c_str());
                break;
            }
        }
    }());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_DrainWaitingSetAside)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
