#pragma once
// One reconcile pass: fetch the desired-apps document (falling back to the cached one), list
// the containers, remove orphaned managed containers, converge every app in document order,
// save the state and publish the observed states. Never fails: each failure is logged and
// recorded against its app, skipped, or ends the pass early.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/models/apps.hpp"
#include "event/reconciler/docker.hpp"
#include "event/reconciler/observation.hpp"
#include "event/reconciler/schedule.hpp"
#include "event/reconciler/state.hpp"
#include "mqtt/publisher.hpp"

namespace event::reconciler {

struct PassOptions {
    const Clock* clock = &platform::runtime::steady_clock();
    // Where the state is saved; none: state::state_path() at every save.
    std::optional<std::filesystem::path> state_file = std::nullopt;
};

boost::asio::awaitable<void> run_pass(const mqtt::publisher::MqttPublisher& publisher,
                                      std::string backend_base_url, state::CachedState& state,
                                      BackoffMap& backoff, PassOptions options = {});

// One app of the pass: observe only while its retry time has not come, otherwise bring its
// container to the desired state. A success clears its back-off entry; a failure sets the next
// step and yields an error observation.
boost::asio::awaitable<AppObservation> converge_app(const DesiredApp& app,
                                                    const docker::ContainerMap& containers,
                                                    state::CachedState& state, BackoffMap& backoff,
                                                    Clock::time_point pass_time,
                                                    const Clock& clock);

}  // namespace event::reconciler
