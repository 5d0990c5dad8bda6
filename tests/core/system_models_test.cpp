#include <gtest/gtest.h>

#include "platform/json/write.hpp"

#include <limits>

#include "core/models/system.hpp"

namespace {

using namespace qelvor_core::models::system;

std::string text_of(const auto& record) {
    std::string out;
    append_json(out, record);
    return out;
}

std::string value_of(const auto& record) {
    return platform::json::dump(to_value(record));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Forms {
    std::string value, text;
};

Forms both(const auto& record) {
    return {value_of(record), text_of(record)};
}

// Each record through both writers: the JSON value shows a float widened to double, the text
// writer its shortest 32-bit form. A single expected text means both forms agree.
TEST(SystemModels, MemberRecordsInBothForms) {
    struct Case {
        const char* name;
        Forms got;
        std::string value;
        std::string text;  // empty: same as value
    };
    const Case cases[] = {
        {"general", both(GeneralInfo{"Debian GNU/Linux 12 (6.1.0)", "edge-1", 90061, "25h 1m 1s"}),
         R"j({"os_name":"Debian GNU/Linux 12 (6.1.0)","os_hostname":"edge-1","os_uptime":90061,"os_uptime_display":"25h 1m 1s"})j",
         ""},
        {"cpu without temperature", both(CpuInfo{"Xeon", 8, 0.1f, std::nullopt}),
         R"({"brand_name":"Xeon","total_cores":8,"usage_percent":0.10000000149011612})",
         R"({"brand_name":"Xeon","total_cores":8,"usage_percent":0.1})"},
        {"cpu with temperature", both(CpuInfo{"Xeon", 8, 45.0f, 51.5f}),
         R"({"brand_name":"Xeon","total_cores":8,"usage_percent":45.0,"temperature":51.5})", ""},
        {"cpu non-finite", both(CpuInfo{"Xeon", 8, kNaN, kInf}),
         R"({"brand_name":"Xeon","total_cores":8,"usage_percent":null,"temperature":null})", ""},
        {"memory total 0", both(MemoryBlockInfo{0, 0, 0, 0.0f}),
         R"({"total_memory":0,"occupied_memory":0,"free_memory":0,"usage_percent":0.0})", ""},
        {"disk", both(DiskInfo{"/dev/sda1", "/", 100, 25, 75, 25.0f, 7, 9}),
         R"({"name":"/dev/sda1","mount_point":"/","total_memory":100,"occupied_memory":25,"free_memory":75,"usage_percent":25.0,"read_bytes":7,"write_bytes":9})",
         ""},
        {"network", both(NetworkInterfaceInfo{"eth0", 1, 2, 3, 4, {"10.0.0.2", "fe80::1"}}),
         R"({"name":"eth0","received_bytes":1,"transmitted_bytes":2,"received_packets":3,"transmitted_packets":4,"ip_addresses":["10.0.0.2","fe80::1"]})",
         ""},
        {"network without addresses", both(NetworkInterfaceInfo{"lo", 0, 0, 0, 0, {}}),
         R"({"name":"lo","received_bytes":0,"transmitted_bytes":0,"received_packets":0,"transmitted_packets":0,"ip_addresses":[]})",
         ""},
        {"gpu bare", both(GpuInfo{"T4", 16, 4, 12, std::nullopt, std::nullopt}),
         R"({"brand_name":"T4","total_memory":16,"occupied_memory":4,"free_memory":12})", ""},
        {"gpu temperature only", both(GpuInfo{"T4", 16, 4, 12, std::nullopt, 60.0f}),
         R"({"brand_name":"T4","total_memory":16,"occupied_memory":4,"free_memory":12,"temperature":60.0})",
         ""},
        {"gpu both", both(GpuInfo{"T4", 16, 4, 12, 0.7f, 60.0f}),
         R"({"brand_name":"T4","total_memory":16,"occupied_memory":4,"free_memory":12,"usage_percent":0.699999988079071,"temperature":60.0})",
         R"({"brand_name":"T4","total_memory":16,"occupied_memory":4,"free_memory":12,"usage_percent":0.7,"temperature":60.0})"},
        {"gpu non-finite", both(GpuInfo{"T4", 16, 4, 12, kNaN, kInf}),
         R"({"brand_name":"T4","total_memory":16,"occupied_memory":4,"free_memory":12,"usage_percent":null,"temperature":null})",
         ""},
        {"container",
         both(ContainerInfo{"abc", "web", 150.5f, 10, 20, 0.3f, "1kB / 2kB", "0B / 0B", 4}),
         R"({"id":"abc","name":"web","cpu_usage_percent":150.5,"memory_usage_bytes":10,"memory_limit_bytes":20,"memory_usage_percent":0.30000001192092896,"net_io":"1kB / 2kB","block_io":"0B / 0B","pids":4})",
         R"({"id":"abc","name":"web","cpu_usage_percent":150.5,"memory_usage_bytes":10,"memory_limit_bytes":20,"memory_usage_percent":0.3,"net_io":"1kB / 2kB","block_io":"0B / 0B","pids":4})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.value, c.value) << c.name;
        EXPECT_EQ(c.got.text, c.text.empty() ? c.value : c.text) << c.name;
    }
}

// Through a record, a float keeps its 32-bit digits in the text form and shows the widened
// double in the value form; whole numbers read the same in both.
TEST(SystemModels, FloatForms) {
    struct Case {
        float f;
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {45.0f, "45.0", "45.0"},
        {-0.0f, "-0.0", "-0.0"},
        {33.333332f, "33.333332", "33.33333206176758"},
        {1e8f, "100000000.0", "100000000.0"},
        {kNaN, "null", "null"},
        {-kInf, "null", "null"},
    };
    const std::string head =
        R"({"total_memory":1,"occupied_memory":0,"free_memory":1,"usage_percent":)";
    for (const auto& c : cases) {
        const MemoryBlockInfo m{1, 0, 1, c.f};
        EXPECT_EQ(text_of(m), head + c.text + "}") << c.text;
        EXPECT_EQ(value_of(m), head + c.value + "}") << c.text;
    }
}

TEST(SystemModels, SystemInfoPlacesGpuAfterCpu) {
    SystemInfo info;
    info.general = {"os", "h", 1, "1s"};
    info.cpu = {"c", 2, 1.0f, std::nullopt};
    const std::string without = platform::json::dump(to_value(info));
    EXPECT_EQ(
        without,
        R"({"general":{"os_name":"os","os_hostname":"h","os_uptime":1,"os_uptime_display":"1s"},)"
        R"("cpu":{"brand_name":"c","total_cores":2,"usage_percent":1.0},)"
        R"("memory":{"total_memory":0,"occupied_memory":0,"free_memory":0,"usage_percent":0.0},)"
        R"("swap":{"total_memory":0,"occupied_memory":0,"free_memory":0,"usage_percent":0.0},)"
        R"("disks":[],"networks":[],"containers":[]})");
    EXPECT_EQ(to_value(info).size(), 7u);

    info.gpu = std::vector<GpuInfo>{{"T4", 1, 0, 1, 0.5f, std::nullopt}};
    const auto v = to_value(info);
    ASSERT_EQ(v.size(), 8u);
    auto it = v.begin();
    EXPECT_EQ((it++).key(), "general");
    EXPECT_EQ((it++).key(), "cpu");
    EXPECT_EQ(it.key(), "gpu");
    EXPECT_EQ(
        platform::json::dump(*it),
        R"([{"brand_name":"T4","total_memory":1,"occupied_memory":0,"free_memory":1,"usage_percent":0.5}])");
    EXPECT_EQ((++it).key(), "memory");
}

TEST(SystemModels, TextsAreEscaped) {
    const std::string text = text_of(GeneralInfo{"a\"b\\c\n\x01", "h\xc3\xa9", 0, ""});
    EXPECT_EQ(text, R"({"os_name":"a\"b\\c\n\u0001","os_hostname":"h)"
                    "\xc3\xa9"
                    R"(","os_uptime":0,"os_uptime_display":""})");
    EXPECT_EQ(value_of(GeneralInfo{"a\"b\\c\n\x01", "h\xc3\xa9", 0, ""}), text);
}

}  // namespace
