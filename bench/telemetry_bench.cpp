// CPU cost of one telemetry collection in this process: the reads of /proc, /sys and the C
// library, starting and draining the two programs, and parsing their output. The 200 ms pause
// and the programs' own CPU are not ours: the process CPU clock counts neither sleeping nor
// children. Budget: 5 ms per collection.
//
// Counters: cpu_ms = process CPU (all threads) per collection.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "event/subscribers/system/telemetry.hpp"

namespace {

namespace asio = boost::asio;
namespace t = event::subscribers::system::telemetry;
namespace fs = std::filesystem;

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

t::SystemInfo collect(const t::Sources& sources) {
    asio::io_context io;
    auto result = asio::co_spawn(io, t::collect_metrics(sources), asio::use_future);
    io.run();
    return *result.get();
}

// Two small shell programs standing in for nvidia-smi and docker: 4 GPUs, 50 containers.
class FakePrograms {
  public:
    FakePrograms() {
        std::string tmpl = (fs::temp_directory_path() / "qelvor-telemetry-bench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::ofstream gpu(dir_ / "gpu.txt");
        for (int i = 0; i < 4; ++i)
            gpu << i << ", Example GPU " << i << ", 15360, 100, 15260, 7, 40\n";
        std::ofstream stats(dir_ / "stats.txt");
        for (int i = 0; i < 50; ++i)
            stats << R"({"ID":"0123456789)" << (10 + i) << R"(","Name":"app-)" << i
                  << R"(","CPUPerc":"12.5%","MemUsage":"512KiB / 7.6GiB","MemPerc":"0.01%",)"
                  << R"("NetIO":"1.2kB / 648B","BlockIO":"4.1MB / 0B","PIDs":"7"})" << '\n';
        nvidia_smi_ = write_script("nvidia-smi", "gpu.txt");
        docker_ = write_script("docker", "stats.txt");
    }
    ~FakePrograms() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& nvidia_smi() const { return nvidia_smi_; }
    const std::string& docker() const { return docker_; }

  private:
    std::string write_script(const std::string& name, const std::string& data) {
        fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\nexec cat '" << (dir_ / data).string() << "'\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    }
    fs::path dir_;
    std::string nvidia_smi_, docker_;
};

void report(benchmark::State& state, double cpu_seconds) {
    state.counters["cpu_ms"] =
        benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations()));
}

// The real thing on this machine (its own docker and nvidia-smi, whatever they do).
void BM_CollectMetricsThisMachine(benchmark::State& state) {
    double cpu = 0;
    std::size_t disks = 0, networks = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        auto info = collect(t::Sources{});
        cpu += process_cpu_seconds() - before;
        disks = info.disks.size();
        networks = info.networks.size();
        benchmark::DoNotOptimize(info);
    }
    report(state, cpu);
    state.counters["disks"] = static_cast<double>(disks);
    state.counters["networks"] = static_cast<double>(networks);
}
BENCHMARK(BM_CollectMetricsThisMachine)->Unit(benchmark::kMillisecond)->Iterations(10);

// This machine's files with programs that answer: 4 GPUs and 50 containers to parse.
void BM_CollectMetricsWithPrograms(benchmark::State& state) {
    FakePrograms fakes;
    t::Sources sources;
    sources.nvidia_smi = fakes.nvidia_smi();
    sources.docker = fakes.docker();
    double cpu = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        auto info = collect(sources);
        cpu += process_cpu_seconds() - before;
        if (!info.gpu || info.gpu->size() != 4 || info.containers.size() != 50)
            state.SkipWithError("fake programs not parsed");
        benchmark::DoNotOptimize(info);
    }
    report(state, cpu);
}
BENCHMARK(BM_CollectMetricsWithPrograms)->Unit(benchmark::kMillisecond)->Iterations(10);

// The synchronous part as a collection runs it, the 200 ms pause included (cold caches after it).
void BM_SystemFiguresWithPause(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        auto info = t::collect_system_figures(t::Sources{});
        cpu += process_cpu_seconds() - before;
        benchmark::DoNotOptimize(info);
    }
    report(state, cpu);
}
BENCHMARK(BM_SystemFiguresWithPause)->Unit(benchmark::kMillisecond)->Iterations(10);

// The synchronous part alone, without the pause: reads and parsing of the system files.
void BM_SystemFiguresNoPause(benchmark::State& state) {
    t::Sources sources;
    sources.cpu_sample_pause = std::chrono::milliseconds(0);
    double cpu = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        auto info = t::collect_system_figures(sources);
        cpu += process_cpu_seconds() - before;
        benchmark::DoNotOptimize(info);
    }
    report(state, cpu);
}
BENCHMARK(BM_SystemFiguresNoPause)->Unit(benchmark::kMicrosecond);

// Starting, draining and reaping the two programs, and parsing what they print.
void BM_ProgramsOnly(benchmark::State& state) {
    FakePrograms fakes;
    t::Sources sources;
    sources.nvidia_smi = fakes.nvidia_smi();
    sources.docker = fakes.docker();
    double cpu = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        boost::asio::io_context io;
        auto gpus_done =
            boost::asio::co_spawn(io, t::collect_gpu_info(sources), boost::asio::use_future);
        auto containers_done =
            boost::asio::co_spawn(io, t::collect_container_stats(sources), boost::asio::use_future);
        io.run();
        auto gpus = gpus_done.get();
        auto containers = containers_done.get();
        cpu += process_cpu_seconds() - before;
        benchmark::DoNotOptimize(gpus);
        benchmark::DoNotOptimize(containers);
    }
    report(state, cpu);
}
BENCHMARK(BM_ProgramsOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ParseDockerStats50(benchmark::State& state) {
    std::string out;
    for (int i = 0; i < 50; ++i)
        out += R"({"ID":"0123456789ab","Name":"app","CPUPerc":"12.5%","MemUsage":"512KiB / )"
               R"(7.6GiB","MemPerc":"0.01%","NetIO":"1.2kB / 648B","BlockIO":"4.1MB / 0B",)"
               R"("PIDs":"7"})"
               "\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(t::parse_docker_stats(out));
}
BENCHMARK(BM_ParseDockerStats50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
