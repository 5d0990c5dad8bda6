#include "core/models/system.hpp"

#include "core/models/json_out.hpp"

namespace qelvor_core::models::system {

using json = nlohmann::ordered_json;
using json_out::f32_value;
using json_out::Object;

namespace {

template <typename T>
json array_of(const std::vector<T>& items) {
    json a = json::array();
    for (const auto& item : items)
        a.push_back(to_value(item));
    return a;
}

}  // namespace

json to_value(const GeneralInfo& v) {
    json o = json::object();
    o["os_name"] = v.os_name;
    o["os_hostname"] = v.os_hostname;
    o["os_uptime"] = v.os_uptime;
    o["os_uptime_display"] = v.os_uptime_display;
    return o;
}

json to_value(const CpuInfo& v) {
    json o = json::object();
    o["brand_name"] = v.brand_name;
    o["total_cores"] = v.total_cores;
    o["usage_percent"] = f32_value(v.usage_percent);
    if (v.temperature)
        o["temperature"] = f32_value(*v.temperature);
    return o;
}

json to_value(const MemoryBlockInfo& v) {
    json o = json::object();
    o["total_memory"] = v.total_memory;
    o["occupied_memory"] = v.occupied_memory;
    o["free_memory"] = v.free_memory;
    o["usage_percent"] = f32_value(v.usage_percent);
    return o;
}

json to_value(const DiskInfo& v) {
    json o = json::object();
    o["name"] = v.name;
    o["mount_point"] = v.mount_point;
    o["total_memory"] = v.total_memory;
    o["occupied_memory"] = v.occupied_memory;
    o["free_memory"] = v.free_memory;
    o["usage_percent"] = f32_value(v.usage_percent);
    o["read_bytes"] = v.read_bytes;
    o["write_bytes"] = v.write_bytes;
    return o;
}

json to_value(const NetworkInterfaceInfo& v) {
    json o = json::object();
    o["name"] = v.name;
    o["received_bytes"] = v.received_bytes;
    o["transmitted_bytes"] = v.transmitted_bytes;
    o["received_packets"] = v.received_packets;
    o["transmitted_packets"] = v.transmitted_packets;
    json addrs = json::array();
    for (const auto& a : v.ip_addresses)
        addrs.push_back(a);
    o["ip_addresses"] = std::move(addrs);
    return o;
}

json to_value(const GpuInfo& v) {
    json o = json::object();
    o["brand_name"] = v.brand_name;
    o["total_memory"] = v.total_memory;
    o["occupied_memory"] = v.occupied_memory;
    o["free_memory"] = v.free_memory;
    if (v.usage_percent)
        o["usage_percent"] = f32_value(*v.usage_percent);
    if (v.temperature)
        o["temperature"] = f32_value(*v.temperature);
    return o;
}

json to_value(const ContainerInfo& v) {
    json o = json::object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["cpu_usage_percent"] = f32_value(v.cpu_usage_percent);
    o["memory_usage_bytes"] = v.memory_usage_bytes;
    o["memory_limit_bytes"] = v.memory_limit_bytes;
    o["memory_usage_percent"] = f32_value(v.memory_usage_percent);
    o["net_io"] = v.net_io;
    o["block_io"] = v.block_io;
    o["pids"] = v.pids;
    return o;
}

json to_value(const SystemInfo& v) {
    json o = json::object();
    o["general"] = to_value(v.general);
    o["cpu"] = to_value(v.cpu);
    if (v.gpu)
        o["gpu"] = array_of(*v.gpu);
    o["memory"] = to_value(v.memory);
    o["swap"] = to_value(v.swap);
    o["disks"] = array_of(v.disks);
    o["networks"] = array_of(v.networks);
    o["containers"] = array_of(v.containers);
    return o;
}

void append_json(std::string& out, const GeneralInfo& v) {
    Object o(out);
    o.str("os_name", v.os_name);
    o.str("os_hostname", v.os_hostname);
    o.u64("os_uptime", v.os_uptime);
    o.str("os_uptime_display", v.os_uptime_display);
}

void append_json(std::string& out, const CpuInfo& v) {
    Object o(out);
    o.str("brand_name", v.brand_name);
    o.u64("total_cores", v.total_cores);
    o.f32("usage_percent", v.usage_percent);
    o.opt_f32("temperature", v.temperature);
}

void append_json(std::string& out, const MemoryBlockInfo& v) {
    Object o(out);
    o.u64("total_memory", v.total_memory);
    o.u64("occupied_memory", v.occupied_memory);
    o.u64("free_memory", v.free_memory);
    o.f32("usage_percent", v.usage_percent);
}

void append_json(std::string& out, const DiskInfo& v) {
    Object o(out);
    o.str("name", v.name);
    o.str("mount_point", v.mount_point);
    o.u64("total_memory", v.total_memory);
    o.u64("occupied_memory", v.occupied_memory);
    o.u64("free_memory", v.free_memory);
    o.f32("usage_percent", v.usage_percent);
    o.u64("read_bytes", v.read_bytes);
    o.u64("write_bytes", v.write_bytes);
}

void append_json(std::string& out, const NetworkInterfaceInfo& v) {
    Object o(out);
    o.str("name", v.name);
    o.u64("received_bytes", v.received_bytes);
    o.u64("transmitted_bytes", v.transmitted_bytes);
    o.u64("received_packets", v.received_packets);
    o.u64("transmitted_packets", v.transmitted_packets);
    std::string& a = o.key("ip_addresses");
    a += '[';
    for (std::size_t i = 0; i < v.ip_addresses.size(); ++i) {
        if (i)
            a += ',';
        json_out::put_string(a, v.ip_addresses[i]);
    }
    a += ']';
}

void append_json(std::string& out, const GpuInfo& v) {
    Object o(out);
    o.str("brand_name", v.brand_name);
    o.u64("total_memory", v.total_memory);
    o.u64("occupied_memory", v.occupied_memory);
    o.u64("free_memory", v.free_memory);
    o.opt_f32("usage_percent", v.usage_percent);
    o.opt_f32("temperature", v.temperature);
}

void append_json(std::string& out, const ContainerInfo& v) {
    Object o(out);
    o.str("id", v.id);
    o.str("name", v.name);
    o.f32("cpu_usage_percent", v.cpu_usage_percent);
    o.u64("memory_usage_bytes", v.memory_usage_bytes);
    o.u64("memory_limit_bytes", v.memory_limit_bytes);
    o.f32("memory_usage_percent", v.memory_usage_percent);
    o.str("net_io", v.net_io);
    o.str("block_io", v.block_io);
    o.u64("pids", v.pids);
}

}  // namespace qelvor_core::models::system
