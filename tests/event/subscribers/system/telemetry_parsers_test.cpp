// The text parsers of the telemetry collection: uptime, docker sizes and stats lines,
// nvidia-smi lines and /proc/diskstats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "event/subscribers/system/telemetry.hpp"
#include "platform/json/reader.hpp"

namespace {

namespace t = event::subscribers::system::telemetry;

TEST(TelemetryFormatUptime, ShortForms) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m"},
        {61, "1m 1s"},
        {3600, "1h"},
        {3601, "1h 1s"},
        {3660, "1h 1m"},
        {3661, "1h 1m 1s"},
        {86400, "24h"},
        {90061, "25h 1m 1s"},
        {7199, "1h 59m 59s"},
        {UINT64_MAX, "5124095576030431h 15s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t::format_uptime(c.seconds), c.text) << c.seconds;
}

TEST(TelemetryDockerSize, UnitTable) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"1.5GiB", 1'610'612'736},
        {"7.6GiB", 8'160'437'862},
        {"1,024MiB", 1'073'741'824},
        {"2.5 MB", 2'500'000},
        {"512B", 512},
        {"  512B  ", 512},
        {"1kB", 1'000},
        {"1KB", 1'000},
        {"3GB", 3'000'000'000},
        {"1TB", 1'099'511'627'776},
        {"2TiB", 2'199'023'255'552},
        // Docker prints small memory figures in KiB: they must not read as 0.
        {"500KiB", 512'000},
        {"512KiB", 524'288},
        {"1.5KiB", 1'536},
        {"42", 0},
        {"", 0},
        {"GiB", 0},
        {"5mb", 0},
        {"5 kib", 0},
        {"5PiB", 0},
        {"-5MiB", 0},
        {"1.2.3MiB", 0},
        {".5KiB", 512},
        {"0.9B", 0},
        {"99999999999999999999TiB", UINT64_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t::parse_docker_size(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(TelemetryDockerSize, MemUsagePairs) {
    struct Case {
        const char* text;
        std::uint64_t used;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"1.5GiB / 7.6GiB", 1'610'612'736, 8'160'437'862},
        {"500KiB / 2GiB", 512'000, 2'147'483'648},
        {"512KiB / 1.944GiB", 524'288, 2'087'354'105},
        {"100MiB", 104'857'600, 0},
        {"0B / 0B", 0, 0},
        {"1MiB / 2MiB / 3MiB", 1'048'576, 2'097'152},
        {"", 0, 0},
        {"/", 0, 0},
    };
    for (const Case& c : cases) {
        auto [used, limit] = t::parse_mem_usage(c.text);
        EXPECT_EQ(used, c.used) << c.text;
        EXPECT_EQ(limit, c.limit) << c.text;
    }
}

TEST(TelemetryDockerStats, LineRecordForms) {
    auto full = platform::json::read_record<t::DockerStatsLine>(
        R"({"ID":"a1","Name":"web","CPUPerc":"1%","MemUsage":"1MiB / 2MiB","MemPerc":"50%",)"
        R"("NetIO":"1kB / 2kB","BlockIO":"0B / 0B","PIDs":"3","Extra":{"x":[1]}})");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(*full, (t::DockerStatsLine{"a1", "web", "1%", "1MiB / 2MiB", "50%", "1kB / 2kB",
                                         "0B / 0B", "3"}));

    auto partial = platform::json::read_record<t::DockerStatsLine>(R"({"Name":"db"})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (t::DockerStatsLine{"", "db", "", "", "", "", "", ""}));

    auto array = platform::json::read_record<t::DockerStatsLine>(R"(["a","b","2%"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (t::DockerStatsLine{"a", "b", "2%", "", "", "", "", ""}));

    auto dup = platform::json::read_record<t::DockerStatsLine>(R"({"ID":"a","ID":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `ID`");
    auto scalar = platform::json::read_record<t::DockerStatsLine>(R"("text")");
    ASSERT_FALSE(scalar);
    EXPECT_NE(scalar.error().message().find("expected struct DockerStatsLine"), std::string::npos)
        << scalar.error().message();

    const char* unreadable[] = {
        R"({"ID":null})", R"({"PIDs":3})",   R"(["1","2","3","4","5","6","7","8","9"])",
        R"("text")",      R"({"ID":"a"} x)", "not json",
    };
    for (const char* text : unreadable)
        EXPECT_FALSE(platform::json::read_record<t::DockerStatsLine>(text)) << text;
}

TEST(TelemetryDockerStats, OutputToContainers) {
    const std::string output =
        "{\"ID\":\"0f1e2d3c4b5a\",\"Name\":\"web\",\"CPUPerc\":\"12.5%\",\"MemUsage\":\"1.5GiB / "
        "7.6GiB\",\"MemPerc\":\"19.74%\",\"NetIO\":\"1.2kB / 648B\",\"BlockIO\":\"0B / 0B\","
        "\"PIDs\":\"7\"}\r\n"
        "\n"
        "this is not json\n"
        "{\"ID\":\"dup\",\"ID\":\"dup\"}\n"
        "  {\"ID\":\"b2\",\"Name\":\"small\",\"CPUPerc\":\"12.5%%\",\"MemUsage\":\"500KiB / "
        "2GiB\",\"MemPerc\":\"\",\"NetIO\":\"\",\"BlockIO\":\"\"}  \n"
        "{\"ID\":\"c3\",\"CPUPerc\":\"--\",\"MemPerc\":\"n/a%\",\"PIDs\":\" +12 \"}";
    auto list = t::parse_docker_stats(output);
    ASSERT_EQ(list.size(), 3u);

    EXPECT_EQ(list[0].id, "0f1e2d3c4b5a");
    EXPECT_EQ(list[0].name, "web");
    EXPECT_FLOAT_EQ(list[0].cpu_usage_percent, 12.5f);
    EXPECT_EQ(list[0].memory_usage_bytes, 1'610'612'736u);
    EXPECT_EQ(list[0].memory_limit_bytes, 8'160'437'862u);
    EXPECT_FLOAT_EQ(list[0].memory_usage_percent, 19.74f);
    EXPECT_EQ(list[0].net_io, "1.2kB / 648B");
    EXPECT_EQ(list[0].block_io, "0B / 0B");
    EXPECT_EQ(list[0].pids, 7u);

    EXPECT_EQ(list[1].id, "b2");
    EXPECT_FLOAT_EQ(list[1].cpu_usage_percent, 12.5f);
    EXPECT_EQ(list[1].memory_usage_bytes, 512'000u);
    EXPECT_EQ(list[1].memory_limit_bytes, 2'147'483'648u);
    EXPECT_EQ(list[1].memory_usage_percent, 0.0f);
    EXPECT_EQ(list[1].net_io, "");
    EXPECT_EQ(list[1].block_io, "");
    EXPECT_EQ(list[1].pids, 0u);  // key missing

    EXPECT_EQ(list[2].id, "c3");
    EXPECT_EQ(list[2].cpu_usage_percent, 0.0f);
    EXPECT_EQ(list[2].memory_usage_percent, 0.0f);
    EXPECT_EQ(list[2].pids, 12u);
}

TEST(TelemetryDockerStats, NumberFields) {
    struct Case {
        const char* cpu;
        float percent;
        const char* pids;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"0.00%", 0.0f, "0", 0},     {"250.75%", 250.75f, "4294967295", 4294967295u},
        {"", 0.0f, "4294967296", 0}, {" 3.5 %", 3.5f, "-1", 0},
        {"1e2%", 100.0f, "1.0", 0},  {"+2%", 2.0f, "+", 0},
    };
    for (const Case& c : cases) {
        t::DockerStatsLine line;
        line.CPUPerc = c.cpu;
        line.PIDs = c.pids;
        auto info = t::container_from_stats(line);
        EXPECT_FLOAT_EQ(info.cpu_usage_percent, c.percent) << c.cpu;
        EXPECT_EQ(info.pids, c.count) << c.pids;
    }
}

TEST(TelemetryGpu, NvidiaSmiLines) {
    auto gpus = t::parse_gpu_output(
        "0, Example GPU, 15360, 100, 15260, 7, 40\r\n"
        "1, Five Fields, 1024, 0, 1024\n"
        "2, Four Fields, 1, 2\n"
        "\n"
        "3, No Usage, 2048, x, 2048, [N/A], 55\n"
        "4, Extra, +1, 0, 17592186044416, 99, 60, ignored, more\n"
        "5, Big usage, 1, 1, 1, 4294967296, -3");
    ASSERT_TRUE(gpus);
    ASSERT_EQ(gpus->size(), 5u);

    const auto& g0 = (*gpus)[0];
    EXPECT_EQ(g0.brand_name, "Example GPU");
    EXPECT_EQ(g0.total_memory, 16'106'127'360u);
    EXPECT_EQ(g0.occupied_memory, 104'857'600u);
    EXPECT_EQ(g0.free_memory, 16'001'269'760u);
    EXPECT_EQ(g0.usage_percent, 7.0f);
    EXPECT_EQ(g0.temperature, 40.0f);

    const auto& g1 = (*gpus)[1];
    EXPECT_EQ(g1.brand_name, "Five Fields");
    EXPECT_EQ(g1.total_memory, 1'073'741'824u);
    EXPECT_FALSE(g1.usage_percent);
    EXPECT_FALSE(g1.temperature);

    const auto& g3 = (*gpus)[2];
    EXPECT_EQ(g3.brand_name, "No Usage");
    EXPECT_EQ(g3.occupied_memory, 0u);
    EXPECT_FALSE(g3.usage_percent);
    EXPECT_EQ(g3.temperature, 55.0f);

    const auto& g4 = (*gpus)[3];
    EXPECT_EQ(g4.total_memory, 1'048'576u);
    EXPECT_EQ(g4.free_memory, UINT64_MAX);  // saturates from 2^44 MiB on
    EXPECT_EQ(g4.usage_percent, 99.0f);
    EXPECT_EQ(g4.temperature, 60.0f);

    const auto& g5 = (*gpus)[4];
    EXPECT_FALSE(g5.usage_percent);
    EXPECT_FALSE(g5.temperature);

    EXPECT_EQ(t::parse_gpu_output("17592186044415, a, 17592186044415, 0, 0")->front().total_memory,
              UINT64_MAX - 1'048'575);
}

TEST(TelemetryGpu, NoUsableLineIsAbsent) {
    EXPECT_FALSE(t::parse_gpu_output(""));
    EXPECT_FALSE(t::parse_gpu_output("\n\n"));
    EXPECT_FALSE(t::parse_gpu_output("0, A, 1, 2\nNo devices were found\n"));
}

TEST(TelemetryDiskIo, DiskstatsLines) {
    auto map = t::parse_disk_io(
        "   8       0 sda 9000 100 400000 5000 7000 300 200000 9000 0 8000 14000\n"
        "   8       1 sda1 8000 90 300000 4000 6000 250 150000\n"  // 10 fields
        "   8      16 sdb 1 2 3 4 5 6\n"                           // 9 fields
        "   8      17 sdb1 1 0 1000 10 50 0 999 20 0 30 30\n"
        "   8      17 sdb1 1 0 2000 10 50 0 4000 20 0 30 30\n"  // later one counts
        " 259       1 nvme0n1p1 5 0 x 1 10 0 18446744073709551615 2 0 3\n"
        "\t7\t0\tloop0\t0\t0\t+4\t0\t0\t0\t+2\t0\t0\t0\n");
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at("sda"), (std::pair<std::uint64_t, std::uint64_t>{204'800'000, 102'400'000}));
    EXPECT_EQ(map.at("sda1"), (std::pair<std::uint64_t, std::uint64_t>{153'600'000, 76'800'000}));
    EXPECT_FALSE(map.contains("sdb"));
    EXPECT_EQ(map.at("sdb1"), (std::pair<std::uint64_t, std::uint64_t>{1'024'000, 2'048'000}));
    EXPECT_EQ(map.at("nvme0n1p1"), (std::pair<std::uint64_t, std::uint64_t>{0, UINT64_MAX}));
    EXPECT_EQ(map.at("loop0"), (std::pair<std::uint64_t, std::uint64_t>{2048, 1024}));
    EXPECT_TRUE(t::parse_disk_io("").empty());
}

TEST(TelemetryArguments, ExactTexts) {
    const auto& docker = t::docker_stats_args();
    ASSERT_EQ(docker.size(), 4u);
    EXPECT_EQ(docker[0], "stats");
    EXPECT_EQ(docker[1], "--no-stream");
    EXPECT_EQ(docker[2], "--format");
    EXPECT_EQ(docker[3].size(), 177u);
    EXPECT_EQ(docker[3],
              "{\"ID\":\"{{.ID}}\",\"Name\":\"{{.Name}}\",\"CPUPerc\":\"{{.CPUPerc}}\","
              "\"MemUsage\":\"{{.MemUsage}}\",\"MemPerc\":\"{{.MemPerc}}\",\"NetIO\":\"{{.NetIO}}"
              "\",\"BlockIO\":\"{{.BlockIO}}\",\"PIDs\":\"{{.PIDs}}\"}");
    EXPECT_EQ(t::nvidia_smi_args(),
              (std::vector<std::string>{"--query-gpu=index,name,memory.total,memory.used,"
                                        "memory.free,utilization.gpu,temperature.gpu",
                                        "--format=csv,noheader,nounits"}));
}

}  // namespace
