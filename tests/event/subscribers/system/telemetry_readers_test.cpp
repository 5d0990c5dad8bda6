// The system readers over fixture trees: thermal zones, disk counters, the host view
// (OS release, CPU, memory, mounts, interfaces) and a whole synchronous collection.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "event/subscribers/system/host.hpp"
#include "event/subscribers/system/telemetry.hpp"
#include "support/temp_dir.hpp"

namespace telemetry_readers_test {
namespace {

namespace t = event::subscribers::system::telemetry;
namespace host = event::subscribers::system::host;
namespace fs = std::filesystem;

const fs::path sysroot = fs::path(QELVOR_FIXTURES_DIR) / "sysroot";

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(TelemetryThermal, StoppingRule) {
    // Zone contents from zone 0 on; nullopt: the zone file does not exist.
    struct Case {
        std::vector<std::optional<std::string>> zones;
        std::optional<float> expected;
    };
    const std::vector<Case> cases = {
        {{"15000\n", "45500\n"}, 45.5f},
        {{"130000\n"}, std::nullopt},          // zone 1 missing ends the scan
        {{"hot\n", "50000\n"}, std::nullopt},  // an unparsable zone ends the scan
        {{"20000"}, 20.0f},                    // both bounds count
        {{"120000"}, 120.0f},
        {{"19999", "120001", " 42000 \n"}, 42.0f},
        {{"-5000", "+30000"}, 30.0f},
        {{"", "30000"}, std::nullopt},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "50000"}, std::nullopt},  // zone 8 not read
        {{"1", "2", "3", "4", "5", "6", "7", "50000"}, 50.0f},
        {{"99999999999"}, std::nullopt},  // beyond 32 bits
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        test_support::TempDir dir("qelvor-thermal");
        for (std::size_t z = 0; z < cases[i].zones.size(); ++z)
            if (cases[i].zones[z])
                write_file(dir.path() / "sys/class/thermal" / ("thermal_zone" + std::to_string(z)) /
                               "temp",
                           *cases[i].zones[z]);
        EXPECT_EQ(t::read_cpu_temperature(dir.path()), cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(t::read_cpu_temperature(sysroot), 45.5f);
}

TEST(TelemetryDiskIo, FixtureAndMissingFile) {
    auto map = t::read_disk_io(sysroot);
    EXPECT_EQ(map.at("sda1"), (std::pair<std::uint64_t, std::uint64_t>{153'600'000, 76'800'000}));
    EXPECT_EQ(map.at("sdb1"), (std::pair<std::uint64_t, std::uint64_t>{1'024'000, 2'048'000}));
    EXPECT_FALSE(map.contains("sdb"));
    test_support::TempDir empty("qelvor-noproc");
    EXPECT_TRUE(t::read_disk_io(empty.path()).empty());
}

TEST(TelemetryHost, ParsersOfProcFiles) {
    auto mem = host::parse_meminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nSwapTotal: 50 kB\n"
        "SwapFree: 20 kB\n");
    EXPECT_EQ(mem.total, 1'024'000u);
    EXPECT_EQ(mem.used, 409'600u);
    EXPECT_EQ(mem.free, 102'400u);
    EXPECT_EQ(mem.swap_total, 51'200u);
    EXPECT_EQ(mem.swap_free, 20'480u);
    // Without MemAvailable: free + buffers + cached + reclaimable - shared.
    auto old = host::parse_meminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 300 kB\n"
        "SReclaimable: 50 kB\nShmem: 100 kB\n");
    EXPECT_EQ(old.used, 600u * 1024);

    EXPECT_EQ(host::parse_uptime("93784.56 350000.12\n"), 93784u);
    EXPECT_EQ(host::parse_uptime("x"), std::nullopt);

    auto rel = host::parse_os_release(
        "# comment\nNAME=\"Example \\\"Linux\\\"\"\nVERSION_ID='3.19'\nID=example\n");
    EXPECT_EQ(rel.name, "Example \"Linux\"");
    EXPECT_EQ(rel.version, "3.19");
    EXPECT_FALSE(host::parse_os_release("ID=x\n").name);

    EXPECT_EQ(host::count_cpus("cpu  1 2 3 4\ncpu0 1 2 3 4\ncpu1 1 2 3 4\ncpufreq 1\nintr 0\n"),
              2u);
    auto times = host::parse_cpu_times("cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1\n");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->busy, 10u + 20 + 30 + 6 + 7 + 8);
    EXPECT_EQ(times->total, times->busy + 450);
    EXPECT_EQ(host::parse_cpu_brand("processor\t: 0\nProcessor\t: ARMv7 Processor rev 4 (v7l)\n"),
              "ARMv7 Processor rev 4 (v7l)");
    EXPECT_EQ(host::parse_cpu_brand("processor\t: 0\nCPU part\t: 0xd08\n"), "");

    auto ifs = host::parse_net_dev(
        "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
        "  eth0: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n  bad: 1 2 3\n");
    ASSERT_EQ(ifs.size(), 1u);
    EXPECT_EQ(ifs[0].name, "eth0");
    EXPECT_EQ(ifs[0].received_bytes, 1u);
    EXPECT_EQ(ifs[0].received_packets, 2u);
    EXPECT_EQ(ifs[0].transmitted_bytes, 3u);
    EXPECT_EQ(ifs[0].transmitted_packets, 4u);
}

TEST(TelemetryHost, DiskMountsFromFixture) {
    std::vector<std::string> asked;
    const std::map<std::string, host::DiskSpace> space = {
        {"/", {100'000'000'000, 40'000'000'000}},
        {"/boot/efi", {536'870'912, 500'000'000}},
        {"/mnt/camera data", {1'000'000, 2'000'000}},  // available above total
        {"/run/media/alice/stick", {0, 0}},            // no space: not a disk
    };
    auto disks = host::list_disks(sysroot, [&](const std::string& mount) {
        asked.push_back(mount);
        auto it = space.find(mount);
        return it == space.end() ? std::nullopt : std::optional<host::DiskSpace>(it->second);
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"/", "/boot/efi", "/mnt/camera data", "/media/usb",
                                               "/run/media/alice/stick"}));
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].name, "/dev/sda1");
    EXPECT_EQ(disks[0].mount_point, "/");
    EXPECT_EQ(disks[1].name, "/dev/nvme0n1p1");
    EXPECT_EQ(disks[2].name, "/dev/sdb1");
    EXPECT_EQ(disks[2].mount_point, "/mnt/camera data");

    EXPECT_TRUE(host::is_disk_mount({"overlay", "/", "overlay"}));
    EXPECT_FALSE(host::is_disk_mount({"overlay", "/var/lib/docker/overlay2/x/merged", "overlay"}));
    EXPECT_FALSE(host::is_disk_mount({"/dev/sda2", "/run/lock", "ext4"}));
    EXPECT_TRUE(host::is_disk_mount({"/dev/sda2", "/runner", "ext4"}));
    EXPECT_TRUE(host::list_disks(fs::path("/nonexistent-root")).empty());
}

TEST(TelemetryHost, CpuUsageBetweenTheTwoLatestReadings) {
    test_support::TempDir dir("qelvor-cpu");
    write_file(dir.path() / "proc/stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 1\ncpu1 1\n");
    auto view = host::View::load(dir.path());
    EXPECT_EQ(view.cpu_count(), 2u);
    EXPECT_EQ(view.cpu_usage(), 0.0f);  // one reading only
    // 100 busy and 300 idle jiffies later: 25 %.
    write_file(dir.path() / "proc/stat", "cpu  150 0 150 1000 100 0 0 0\ncpu0 1\ncpu1 1\n");
    view.refresh_cpu();
    EXPECT_FLOAT_EQ(view.cpu_usage(), 25.0f);
    view.refresh_cpu();  // nothing moved since
    EXPECT_EQ(view.cpu_usage(), 0.0f);
}

TEST(TelemetryCollect, SystemFiguresFromFixtureTree) {
    t::Sources s;
    s.root = sysroot;
    s.cpu_sample_pause = std::chrono::milliseconds(1);
    s.disk_space = [](const std::string& mount) -> std::optional<host::DiskSpace> {
        if (mount == "/")
            return host::DiskSpace{1000, 250};
        if (mount == "/mnt/camera data")
            return host::DiskSpace{4096, 8192};
        return std::nullopt;
    };
    s.interface_ips = [] {
        return t::InterfaceAddressMap{{"lo", {"127.0.0.1", "::1"}},
                                      {"eth0", {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f"}},
                                      {"gone0", {"10.0.0.1"}}};
    };
    auto info = t::collect_system_figures(s);

    EXPECT_EQ(info.general.os_name, "Debian GNU/Linux 12 (6.1.0-18-amd64)");
    EXPECT_EQ(info.general.os_hostname, "edge-fixture-01");
    EXPECT_EQ(info.general.os_uptime, 93784u);
    EXPECT_EQ(info.general.os_uptime_display, "26h 3m 4s");

    EXPECT_EQ(info.cpu.brand_name, "Example Core i5-8250U CPU @ 1.60GHz");
    EXPECT_EQ(info.cpu.total_cores, 4u);
    EXPECT_EQ(info.cpu.usage_percent, 0.0f);
    EXPECT_EQ(info.cpu.temperature, 45.5f);

    EXPECT_EQ(info.memory.total_memory, 8'192'000'000u);
    EXPECT_EQ(info.memory.occupied_memory, 3'072'000'000u);
    EXPECT_EQ(info.memory.free_memory, 1'024'000'000u);
    EXPECT_FLOAT_EQ(info.memory.usage_percent, 37.5f);
    EXPECT_EQ(info.swap.total_memory, 2'048'000'000u);
    EXPECT_EQ(info.swap.occupied_memory, 512'000'000u);
    EXPECT_EQ(info.swap.free_memory, 1'536'000'000u);
    EXPECT_FLOAT_EQ(info.swap.usage_percent, 25.0f);

    ASSERT_EQ(info.disks.size(), 2u);
    EXPECT_EQ(info.disks[0],
              (qelvor_core::models::system::DiskInfo{"/dev/sda1", "/", 1000, 750, 250, 75.0f,
                                                     153'600'000, 76'800'000}));
    // Available above total: occupied floors at 0.
    EXPECT_EQ(info.disks[1],
              (qelvor_core::models::system::DiskInfo{"/dev/sdb1", "/mnt/camera data", 4096, 0, 8192,
                                                     0.0f, 1'024'000, 2'048'000}));

    ASSERT_EQ(info.networks.size(), 4u);
    EXPECT_EQ(info.networks[0].name, "lo");
    EXPECT_EQ(info.networks[0].ip_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(info.networks[1], (qelvor_core::models::system::NetworkInterfaceInfo{
                                    "eth0",
                                    98'765'432,
                                    12'345'678,
                                    65'432,
                                    23'456,
                                    {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f"}}));
    EXPECT_EQ(info.networks[2].name, "wlan0");
    EXPECT_TRUE(info.networks[2].ip_addresses.empty());
    EXPECT_EQ(info.networks[3].name, "docker0");
    EXPECT_EQ(info.networks[3].received_bytes, 5000u);
    EXPECT_EQ(info.networks[3].transmitted_packets, 60u);

    EXPECT_FALSE(info.gpu);
    EXPECT_TRUE(info.containers.empty());
}

TEST(TelemetryCollect, EmptyTreeGivesFallbacks) {
    test_support::TempDir dir("qelvor-empty-root");
    t::Sources s;
    s.root = dir.path();
    s.cpu_sample_pause = std::chrono::milliseconds(0);
    s.interface_ips = [] { return t::InterfaceAddressMap{}; };
    auto info = t::collect_system_figures(s);
    EXPECT_EQ(info.general.os_name, "unknown unknown (unknown)");
    EXPECT_EQ(info.general.os_hostname, "unknown");
    EXPECT_EQ(info.general.os_uptime, 0u);
    EXPECT_EQ(info.general.os_uptime_display, "0s");
    EXPECT_EQ(info.cpu, (qelvor_core::models::system::CpuInfo{"unknown", 0, 0.0f, std::nullopt}));
    EXPECT_EQ(info.memory, qelvor_core::models::system::MemoryBlockInfo{});
    EXPECT_EQ(info.swap, qelvor_core::models::system::MemoryBlockInfo{});
    EXPECT_TRUE(info.disks.empty());
    EXPECT_TRUE(info.networks.empty());
}

TEST(TelemetryInterfaces, LoopbackAddressesFromTheSystem) {
    auto ips = t::collect_interface_ips();
    ASSERT_TRUE(ips.contains("lo"));
    const auto& lo = ips.at("lo");
    EXPECT_NE(std::find(lo.begin(), lo.end(), "127.0.0.1"), lo.end());
    // IPv6 addresses are listed too when the kernel has IPv6 on the loopback.
    std::ifstream inet6("/proc/net/if_inet6");
    std::string line;
    bool lo_has_v6 = false;
    while (std::getline(inet6, line))
        if (line.starts_with("00000000000000000000000000000001"))
            lo_has_v6 = true;
    if (lo_has_v6) {
        EXPECT_NE(std::find(lo.begin(), lo.end(), "::1"), lo.end());
    }
    for (const auto& [name, list] : ips)
        for (const std::string& a : list)
            EXPECT_EQ(a.find('%'), std::string::npos) << name << " " << a;
}

}  // namespace
}  // namespace telemetry_readers_test
