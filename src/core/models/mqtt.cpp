#include "core/models/mqtt.hpp"

#include "platform/json/write.hpp"

namespace qelvor_core::models::mqtt {

using json = nlohmann::ordered_json;
using platform::json::Writer;

std::string to_json(const ReplyPayload& v) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .field("id", v.id)
        .field("device_id", v.device_id)
        .field("action", v.action)
        .field("success", v.success)
        .field("message", v.message)
        .end_object();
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
    return platform::json::dump(to_value(v));
}

std::string to_json(const Heartbeat& v) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .field("device_id", v.device_id)
        .field("hostname", v.hostname)
        .field("timestamp", v.timestamp)
        .end_object();
    return out;
}

std::string to_json(const Telemetry& v) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .field("device_id", v.device_id)
        .field("timestamp", v.timestamp)
        .field("general", v.general)
        .field("cpu", v.cpu)
        .field("memory", v.memory)
        .field("swap", v.swap)
        .field("disks", v.disks)
        .field("networks", v.networks)
        .field("gpu", v.gpu)
        .field("containers", v.containers)
        .end_object();
    return out;
}

}  // namespace qelvor_core::models::mqtt
