#include "core/models/mqtt.hpp"

#include "core/models/json_out.hpp"

namespace qelvor_core::models::mqtt {

using json = nlohmann::ordered_json;
using json_out::Object;

namespace {

template <typename T>
void append_array(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        system::append_json(out, items[i]);
    }
    out += ']';
}

}  // namespace

std::string to_json(const ReplyPayload& v) {
    std::string out;
    {
        Object o(out);
        if (v.id)
            o.str("id", *v.id);
        o.str("device_id", v.device_id);
        o.str("action", v.action);
        o.boolean("success", v.success);
        o.value("message", v.message);
    }
    return out;
}

json to_value(const CommandStatusPayload& v) {
    json o = json::object();
    if (v.message_id)
        o["message_id"] = *v.message_id;
    o["device_id"] = v.device_id;
    o["action"] = v.action;
    o["status"] = v.status;
    if (v.message)
        o["message"] = *v.message;
    return o;
}

std::string to_json(const CommandStatusPayload& v) {
    std::string out;
    json_out::put_value(out, to_value(v));
    return out;
}

std::string to_json(const Heartbeat& v) {
    std::string out;
    {
        Object o(out);
        o.str("device_id", v.device_id);
        o.str("hostname", v.hostname);
        o.u64("timestamp", v.timestamp);
    }
    return out;
}

std::string to_json(const Telemetry& v) {
    std::string out;
    {
        Object o(out);
        o.str("device_id", v.device_id);
        o.u64("timestamp", v.timestamp);
        system::append_json(o.key("general"), v.general);
        system::append_json(o.key("cpu"), v.cpu);
        system::append_json(o.key("memory"), v.memory);
        system::append_json(o.key("swap"), v.swap);
        append_array(o.key("disks"), v.disks);
        append_array(o.key("networks"), v.networks);
        if (v.gpu)
            append_array(o.key("gpu"), *v.gpu);
        append_array(o.key("containers"), v.containers);
    }
    return out;
}

}  // namespace qelvor_core::models::mqtt
