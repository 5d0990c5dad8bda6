#include "core/models/apps.hpp"

#include "platform/json/write.hpp"

namespace qelvor_core::models::apps {

using json = nlohmann::ordered_json;

namespace {

json texts(const std::vector<std::string>& items) {
    json a = json::array();
    for (const auto& s : items)
        a.push_back(s);
    return a;
}

json opt_text(const std::optional<std::string>& s) {
    if (s)
        return *s;
    return nullptr;
}

}  // namespace

using platform::json::defaulted;
using platform::json::optional;
using platform::json::Reader;
using platform::json::Status;

Status json_read(Reader& r, DesiredApp& out) {
    return r.record("DesiredApp", {{"app_uuid", out.app_uuid},
                                   {"app_type", out.app_type, defaulted},
                                   {"container_name", out.container_name},
                                   {"desired_state", out.desired_state},
                                   {"image", out.image, defaulted},
                                   {"tag", out.tag, defaulted},
                                   {"config_version", out.config_version},
                                   {"env", out.env, defaulted},
                                   {"ports", out.ports, defaulted},
                                   {"volumes", out.volumes, defaulted},
                                   {"gpus", out.gpus, optional},
                                   {"restart", out.restart, optional},
                                   {"labels", out.labels, defaulted}});
}

Status json_read(Reader& r, DesiredAppsDoc& out) {
    return r.record("DesiredAppsDoc", {{"revision", out.revision}, {"apps", out.apps, defaulted}});
}

platform::json::Result<DesiredAppsDoc> read_desired_apps_doc(std::string_view text) {
    return platform::json::read_record<DesiredAppsDoc>(text);
}

platform::json::Result<DesiredAppsDoc> read_desired_apps_doc(const platform::Bytes& body) {
    return platform::json::read_record<DesiredAppsDoc>(body.as_text());
}

json to_value(const DesiredApp& v) {
    json o = json::object();
    o["app_uuid"] = v.app_uuid;
    o["app_type"] = v.app_type;
    o["container_name"] = v.container_name;
    o["desired_state"] = v.desired_state;
    o["image"] = v.image;
    o["tag"] = v.tag;
    o["config_version"] = v.config_version;
    o["env"] = texts(v.env);
    o["ports"] = texts(v.ports);
    o["volumes"] = texts(v.volumes);
    o["gpus"] = opt_text(v.gpus);
    o["restart"] = opt_text(v.restart);
    json labels = json::object();
    for (const auto& [k, val] : v.labels)
        labels[k] = val;  // std::map iterates in key order
    o["labels"] = std::move(labels);
    return o;
}

json to_value(const DesiredAppsDoc& v) {
    json o = json::object();
    o["revision"] = v.revision;
    json a = json::array();
    for (const auto& app : v.apps)
        a.push_back(to_value(app));
    o["apps"] = std::move(a);
    return o;
}

std::string to_pretty_json(const DesiredAppsDoc& v) {
    return platform::json::dump_pretty(to_value(v));
}

json to_value(const AppObservation& v) {
    json o = json::object();
    o["app_uuid"] = v.app_uuid;
    o["container_name"] = v.container_name;
    o["observed_state"] = v.observed_state;
    if (v.config_version)
        o["config_version"] = *v.config_version;
    if (v.image)
        o["image"] = *v.image;
    if (v.container_id)
        o["container_id"] = *v.container_id;
    if (v.error)
        o["error"] = *v.error;
    return o;
}

json to_value(const AppsStateReport& v) {
    json o = json::object();
    o["device_id"] = v.device_id;
    o["revision"] = v.revision;
    o["timestamp"] = v.timestamp;
    json a = json::array();
    for (const auto& obs : v.apps)
        a.push_back(to_value(obs));
    o["apps"] = std::move(a);
    return o;
}

}  // namespace qelvor_core::models::apps
