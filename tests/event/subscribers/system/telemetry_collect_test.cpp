// Whole collections: the fake nvidia-smi and docker programs, failing and hanging programs,
// the reply's JSON shape, and one collection of this machine's own figures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

#include "event/subscribers/system/telemetry.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace telemetry_collect_test {
namespace {

namespace asio = boost::asio;
namespace t = event::subscribers::system::telemetry;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

const fs::path sysroot = fs::path(QELVOR_FIXTURES_DIR) / "sysroot";
const fs::path fake_nvidia_smi = fs::path(QELVOR_SUPPORT_DIR) / "fake_gpu_bin" / "nvidia-smi";
const fs::path fake_docker = fs::path(QELVOR_SUPPORT_DIR) / "fake_bin" / "docker";

template <typename T>
T run(asio::awaitable<T> body) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(body), asio::use_future);
    io.run();
    return result.get();
}

// Environment variables set for one test and restored after it.
class EnvGuard {
  public:
    void set(const char* name, const std::string& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A collection over the fixture tree with the fake programs; only the programs vary.
t::Sources fixture_sources() {
    t::Sources s;
    s.root = sysroot;
    s.cpu_sample_pause = 1ms;
    s.disk_space = [](const std::string&) { return std::optional<t::DiskSpace>{{2048, 1024}}; };
    s.interface_ips = [] { return t::InterfaceAddressMap{{"lo", {"127.0.0.1"}}}; };
    s.nvidia_smi = fake_nvidia_smi.string();
    s.docker = fake_docker.string();
    return s;
}

class TelemetryPrograms : public ::testing::Test {
  public:
    test_support::TempDir dir{"qelvor-telemetry"};
    EnvGuard env;

    void SetUp() override {
        env.set("FAKE_DOCKER_DIR", dir.path().string());
        env.set("FAKE_NVIDIA_SMI_ARGS", (dir / "nvidia-args").string());
    }
    void gpu_output(const std::string& text, int exit_code = 0) {
        write_file(dir / "gpu.txt", text);
        env.set("FAKE_NVIDIA_SMI_OUTPUT", (dir / "gpu.txt").string());
        env.set("FAKE_NVIDIA_SMI_EXIT", std::to_string(exit_code));
    }
    void docker_answer(const std::string& stdout_text, int exit_code = 0) {
        nlohmann::json script = {{"stats", {{"stdout", stdout_text}, {"exit", exit_code}}}};
        write_file(dir / "script.json", script.dump());
    }
};

TEST_F(TelemetryPrograms, FakeGpuAndContainersFillTheRecord) {
    gpu_output("0, Example GPU, 15360, 100, 15260, 7, 40\n1, Second GPU, 8192, 0, 8192\n");
    // The fake engine's own template rendering, for containers it holds as running.
    nlohmann::json state = {
        {"containers",
         {{{"id", "0123456789abcdef0123"},
           {"name", "web"},
           {"image", "nginx"},
           {"labels", nlohmann::json::object()},
           {"state", "running"},
           {"stats", {{"cpu", "12.5%"}, {"mem", "1.5GiB / 7.6GiB"}, {"pids", "7"}}}},
          {{"id", "fedcba9876543210fedc"},
           {"name", "idle"},
           {"image", "busybox"},
           {"labels", nlohmann::json::object()},
           {"state", "running"}},
          {{"id", "aaaaaaaaaaaaaaaaaaaa"},
           {"name", "stopped"},
           {"image", "busybox"},
           {"labels", nlohmann::json::object()},
           {"state", "exited"}}}}};
    write_file(dir / "state.json", state.dump());

    auto result = run(t::collect_metrics(fixture_sources()));
    ASSERT_TRUE(result);
    const auto& info = *result;
    EXPECT_EQ(info.general.os_hostname, "edge-fixture-01");

    ASSERT_TRUE(info.gpu);
    ASSERT_EQ(info.gpu->size(), 2u);
    EXPECT_EQ((*info.gpu)[0].brand_name, "Example GPU");
    EXPECT_EQ((*info.gpu)[0].total_memory, 16'106'127'360u);
    EXPECT_EQ((*info.gpu)[0].usage_percent, 7.0f);
    EXPECT_EQ((*info.gpu)[1].brand_name, "Second GPU");
    EXPECT_FALSE((*info.gpu)[1].temperature);
    EXPECT_EQ(read_file(dir / "nvidia-args"),
              "--query-gpu=index,name,memory.total,memory.used,memory.free,utilization.gpu,"
              "temperature.gpu\n--format=csv,noheader,nounits\n");

    ASSERT_EQ(info.containers.size(), 2u);
    EXPECT_EQ(info.containers[0].id, "0123456789ab");
    EXPECT_EQ(info.containers[0].name, "web");
    EXPECT_FLOAT_EQ(info.containers[0].cpu_usage_percent, 12.5f);
    EXPECT_EQ(info.containers[0].memory_usage_bytes, 1'610'612'736u);
    EXPECT_EQ(info.containers[0].memory_limit_bytes, 8'160'437'862u);
    EXPECT_EQ(info.containers[0].pids, 7u);
    // The fake's default figures: "512KiB / 1.944GiB", "1.2kB / 0B".
    EXPECT_EQ(info.containers[1].name, "idle");
    EXPECT_EQ(info.containers[1].memory_usage_bytes, 524'288u);
    EXPECT_EQ(info.containers[1].memory_limit_bytes, 2'087'354'105u);
    EXPECT_FLOAT_EQ(info.containers[1].memory_usage_percent, 0.03f);
    EXPECT_EQ(info.containers[1].net_io, "1.2kB / 0B");

    auto calls = read_file(dir / "calls.jsonl");
    EXPECT_EQ(nlohmann::json::parse(calls.substr(0, calls.find('\n'))),
              nlohmann::json(t::docker_stats_args()));

    // The reply form: gpu third, between cpu and memory.
    auto value = qelvor_core::models::system::to_value(info);
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"general", "cpu", "gpu", "memory", "swap", "disks",
                                              "networks", "containers"}));
}

TEST_F(TelemetryPrograms, FailingProgramsLeaveGpuOutAndContainersEmpty) {
    struct Case {
        const char* what;
        std::function<void(TelemetryPrograms&, t::Sources&)> setup;
    };
    const std::vector<Case> cases = {
        {"programs missing",
         [](TelemetryPrograms&, t::Sources& s) {
             s.nvidia_smi = "/nonexistent/nvidia-smi";
             s.docker = "/nonexistent/docker";
         }},
        {"no GPU output configured (exit 1)",
         [](TelemetryPrograms& f, t::Sources&) { f.docker_answer("", 1); }},
        {"non-success exits with output",
         [](TelemetryPrograms& f, t::Sources&) {
             f.gpu_output("0, Example GPU, 1, 1, 1\n", 3);
             f.docker_answer(R"({"ID":"a","Name":"b"})"
                             "\n",
                             1);
         }},
        {"success without usable lines",
         [](TelemetryPrograms& f, t::Sources&) {
             f.gpu_output("");
             f.docker_answer("");
         }},
        {"programs that are not found on PATH",
         [](TelemetryPrograms&, t::Sources& s) {
             s.nvidia_smi = "qelvor-no-such-nvidia-smi";
             s.docker = "qelvor-no-such-docker";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "script.json");
        t::Sources s = fixture_sources();
        c.setup(*this, s);
        auto result = run(t::collect_metrics(s));
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->gpu);
        EXPECT_TRUE(result->containers.empty());
        // The rest of the record is still filled.
        EXPECT_EQ(result->cpu.total_cores, 4u);
        EXPECT_EQ(result->disks.size(), 5u);
        auto value = qelvor_core::models::system::to_value(*result);
        EXPECT_FALSE(value.contains("gpu"));
        EXPECT_TRUE(value["containers"].is_array());
        EXPECT_TRUE(value["containers"].empty());
    }
}

TEST_F(TelemetryPrograms, HangingProgramIsCutOff) {
    env.set("FAKE_NVIDIA_SMI_SLEEP", "30");
    t::Sources s = fixture_sources();
    s.program_time_limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto gpus = run(t::collect_gpu_info(s));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(gpus);
    EXPECT_GE(elapsed, 300ms);
    // Waiting out the program (or the default limit) would take 30 s.
    EXPECT_LT(elapsed, 10s);
}

TEST_F(TelemetryPrograms, NvidiaSmiIsFoundThroughPath) {
    gpu_output("0, Path GPU, 10, 5, 5, 50, 60\n");
    const char* path = ::getenv("PATH");
    env.set("PATH", fake_nvidia_smi.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto gpus = run(t::collect_gpu_info());
    ASSERT_TRUE(gpus);
    ASSERT_EQ(gpus->size(), 1u);
    EXPECT_EQ(gpus->front().brand_name, "Path GPU");
    EXPECT_EQ(gpus->front().temperature, 60.0f);
}

TEST(TelemetrySmoke, CollectsThisMachine) {
    // docker and nvidia-smi are whatever this machine has; only their fallbacks are checked.
    // A fake docker left first on PATH by another test keeps its state in a temp dir.
    test_support::TempDir dir("qelvor-telemetry-smoke");
    EnvGuard env;
    env.set("FAKE_DOCKER_DIR", dir.path().string());
    auto start = std::chrono::steady_clock::now();
    auto result = run(t::collect_metrics());
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    const auto& info = *result;
    EXPECT_GE(elapsed, 200ms);

    EXPECT_EQ(info.general.os_name.find("unknown"), std::string::npos) << info.general.os_name;
    std::array<char, 256> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    EXPECT_EQ(info.general.os_hostname, host.data());
    EXPECT_GT(info.general.os_uptime, 0u);
    EXPECT_EQ(info.general.os_uptime_display, t::format_uptime(info.general.os_uptime));

    EXPECT_EQ(info.cpu.total_cores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(info.cpu.usage_percent, 0.0f);
    EXPECT_LE(info.cpu.usage_percent, 100.0f);
    if (info.cpu.temperature) {
        EXPECT_GE(*info.cpu.temperature, 20.0f);
        EXPECT_LE(*info.cpu.temperature, 120.0f);
    }

    EXPECT_GE(info.memory.total_memory, std::uint64_t{16} << 20);
    EXPECT_LE(info.memory.occupied_memory, info.memory.total_memory);
    EXPECT_LE(info.memory.free_memory, info.memory.total_memory);
    EXPECT_GT(info.memory.usage_percent, 0.0f);
    EXPECT_LE(info.memory.usage_percent, 100.0f);
    EXPECT_EQ(info.swap.occupied_memory + info.swap.free_memory, info.swap.total_memory);

    for (const auto& d : info.disks) {
        EXPECT_GT(d.total_memory, 0u) << d.name;
        EXPECT_EQ(d.occupied_memory + d.free_memory, d.total_memory) << d.name;
        EXPECT_FALSE(d.mount_point.empty());
    }
    bool saw_lo = false;
    for (const auto& n : info.networks) {
        if (n.name != "lo")
            continue;
        saw_lo = true;
        EXPECT_NE(std::find(n.ip_addresses.begin(), n.ip_addresses.end(), "127.0.0.1"),
                  n.ip_addresses.end());
    }
    EXPECT_TRUE(saw_lo);
    for (const auto& c : info.containers)
        EXPECT_FALSE(c.id.empty());
    if (info.gpu) {
        EXPECT_FALSE(info.gpu->empty());
    }
}

}  // namespace
}  // namespace telemetry_collect_test
