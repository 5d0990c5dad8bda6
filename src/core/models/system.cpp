#include "core/models/system.hpp"

namespace qelvor_core::models::system {

using json = nlohmann::ordered_json;
using platform::json::f32_value;
using platform::json::Writer;

namespace {

template <typename T>
json array_of(const std::vector<T>& items) {
    json a = json::array();
    for (const auto& item : items)
        a.push_back(to_value(item));
    return a;
}

json opt_f32(const std::optional<float>& v) {
    return f32_value(*v);
}

template <typename T>
void append(std::string& out, const T& v) {
    Writer w(out);
    json_write(w, v);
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
        o["temperature"] = opt_f32(v.temperature);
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
        o["usage_percent"] = opt_f32(v.usage_percent);
    if (v.temperature)
        o["temperature"] = opt_f32(v.temperature);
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

void json_write(Writer& w, const GeneralInfo& v) {
    w.begin_object()
        .field("os_name", v.os_name)
        .field("os_hostname", v.os_hostname)
        .field("os_uptime", v.os_uptime)
        .field("os_uptime_display", v.os_uptime_display)
        .end_object();
}

void json_write(Writer& w, const CpuInfo& v) {
    w.begin_object()
        .field("brand_name", v.brand_name)
        .field("total_cores", v.total_cores)
        .field("usage_percent", v.usage_percent)
        .field("temperature", v.temperature)
        .end_object();
}

void json_write(Writer& w, const MemoryBlockInfo& v) {
    w.begin_object()
        .field("total_memory", v.total_memory)
        .field("occupied_memory", v.occupied_memory)
        .field("free_memory", v.free_memory)
        .field("usage_percent", v.usage_percent)
        .end_object();
}

void json_write(Writer& w, const DiskInfo& v) {
    w.begin_object()
        .field("name", v.name)
        .field("mount_point", v.mount_point)
        .field("total_memory", v.total_memory)
        .field("occupied_memory", v.occupied_memory)
        .field("free_memory", v.free_memory)
        .field("usage_percent", v.usage_percent)
        .field("read_bytes", v.read_bytes)
        .field("write_bytes", v.write_bytes)
        .end_object();
}

void json_write(Writer& w, const NetworkInterfaceInfo& v) {
    w.begin_object()
        .field("name", v.name)
        .field("received_bytes", v.received_bytes)
        .field("transmitted_bytes", v.transmitted_bytes)
        .field("received_packets", v.received_packets)
        .field("transmitted_packets", v.transmitted_packets)
        .field("ip_addresses", v.ip_addresses)
        .end_object();
}

void json_write(Writer& w, const GpuInfo& v) {
    w.begin_object()
        .field("brand_name", v.brand_name)
        .field("total_memory", v.total_memory)
        .field("occupied_memory", v.occupied_memory)
        .field("free_memory", v.free_memory)
        .field("usage_percent", v.usage_percent)
        .field("temperature", v.temperature)
        .end_object();
}

void json_write(Writer& w, const ContainerInfo& v) {
    w.begin_object()
        .field("id", v.id)
        .field("name", v.name)
        .field("cpu_usage_percent", v.cpu_usage_percent)
        .field("memory_usage_bytes", v.memory_usage_bytes)
        .field("memory_limit_bytes", v.memory_limit_bytes)
        .field("memory_usage_percent", v.memory_usage_percent)
        .field("net_io", v.net_io)
        .field("block_io", v.block_io)
        .field("pids", v.pids)
        .end_object();
}

void append_json(std::string& out, const GeneralInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const CpuInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const MemoryBlockInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const DiskInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const NetworkInterfaceInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const GpuInfo& v) {
    append(out, v);
}
void append_json(std::string& out, const ContainerInfo& v) {
    append(out, v);
}

}  // namespace qelvor_core::models::system
