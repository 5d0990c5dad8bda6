#include "event/reconciler/observation.hpp"

namespace event::reconciler {

AppObservation observation(const DesiredApp& app, std::string_view observed_state,
                           std::optional<std::string> container_id) {
    AppObservation o;
    o.app_uuid = app.app_uuid;
    o.container_name = app.container_name;
    o.observed_state = std::string(observed_state);
    o.config_version = app.config_version;
    o.image = docker::image_ref(app);
    o.container_id = std::move(container_id);
    return o;
}

AppObservation observe_only(const DesiredApp& app, const docker::ActualContainer* container) {
    AppObservation o;
    o.app_uuid = app.app_uuid;
    o.container_name = app.container_name;
    o.error = std::string(kBackingOff);
    if (!container) {
        o.observed_state = "error";
        return o;
    }
    o.observed_state = container->running ? "running" : "exited";
    if (auto it = container->labels.find("vobe.config_version"); it != container->labels.end())
        o.config_version = it->second;
    o.image = container->image;
    o.container_id = container->id;
    return o;
}

AppObservation error_observation(const DesiredApp& app, std::string_view error_text) {
    AppObservation o;
    o.app_uuid = app.app_uuid;
    o.container_name = app.container_name;
    o.observed_state = "error";
    o.error = std::string(error_text);
    return o;
}

}  // namespace event::reconciler
