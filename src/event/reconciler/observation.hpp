#pragma once
// What one pass saw or did for each desired app.
#include <optional>
#include <string>
#include <string_view>

#include "core/models/apps.hpp"
#include "event/reconciler/docker.hpp"

namespace event::reconciler {

using qelvor_core::models::apps::AppObservation;
using qelvor_core::models::apps::DesiredApp;

inline constexpr std::string_view kBackingOff = "backing off after failed reconcile";

// After a successful step: the desired config and image, the given state and container id.
AppObservation observation(const DesiredApp& app, std::string_view observed_state,
                           std::optional<std::string> container_id);
// An app whose retry time has not come: what its container (if any) shows.
AppObservation observe_only(const DesiredApp& app, const docker::ActualContainer* container);
// After a failed step: "error" with the error's text.
AppObservation error_observation(const DesiredApp& app, std::string_view error_text);

}  // namespace event::reconciler
