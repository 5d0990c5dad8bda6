#include "event/reconciler/pass.hpp"

#include <set>
#include <utility>
#include <vector>

#include "event/reconciler/fetch.hpp"
#include "event/reconciler/report.hpp"
#include "event/subscribers/docker/run_cmd.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace event::reconciler {

namespace {

constexpr const char* kTarget = "event::reconciler";

using qelvor_core::error::Error;
using Step = platform::Expected<AppObservation, Error>;

std::string_view shown_revision(const std::string& revision) {
    return revision.empty() ? std::string_view("none") : std::string_view(revision);
}

void save_state(const state::CachedState& state, const PassOptions& options) {
    if (options.state_file)
        state::save_to(*options.state_file, state);
    else
        state::save(state);
}

bool is_managed_orphan(const docker::ActualContainer& c, const std::set<std::string>& desired) {
    const auto managed = c.labels.find("vobe.managed");
    if (managed == c.labels.end() || managed->second != "true")
        return false;
    const auto uuid = c.labels.find("vobe.app_uuid");
    return uuid == c.labels.end() || !desired.contains(uuid->second);
}

std::optional<std::string> current_config(const docker::ActualContainer& c,
                                          const state::CachedState& state,
                                          const std::string& app_uuid) {
    if (auto it = c.labels.find("vobe.config_version"); it != c.labels.end())
        return it->second;
    if (auto it = state.adopted.find(app_uuid); it != state.adopted.end())
        return it->second;
    return std::nullopt;
}

// The commands of one app by the case table; the first failing command ends it.
boost::asio::awaitable<Step> converge_step(const DesiredApp& app, const docker::ActualContainer* c,
                                           state::CachedState& state) {
    const std::string& name = app.container_name;
    if (app.desired_state == "stopped") {
        if (!c)
            co_return observation(app, "stopped", std::nullopt);
        if (c->running) {
            LOG_INFO(kTarget, "stopping {} (desired stopped)", name);
            std::vector<std::string> args{"stop", name};
            auto stopped =
                co_await event::subscribers::docker::run_cmd(docker::kProgram, std::move(args));
            if (!stopped)
                co_return std::unexpected(std::move(stopped.error()));
        }
        co_return observation(app, "stopped", c->id);
    }

    if (!c) {
        auto id = co_await docker::pull_and_run(app);
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        state.adopted.erase(app.app_uuid);
        co_return observation(app, "running", std::move(*id));
    }

    const auto current = current_config(*c, state, app.app_uuid);
    if (!current) {
        LOG_INFO(kTarget, "adopting pre-existing container {} for app {}", name, app.app_uuid);
        state.adopted.insert_or_assign(app.app_uuid, app.config_version);
        if (!c->running) {
            if (auto started = co_await docker::start(name); !started)
                co_return std::unexpected(std::move(started.error()));
        }
        co_return observation(app, "running", c->id);
    }

    if (*current != app.config_version) {
        LOG_INFO(kTarget, "recreating {} (config {} -> {})", name, *current, app.config_version);
        if (auto pulled = co_await docker::pull(app); !pulled)
            co_return std::unexpected(std::move(pulled.error()));
        if (auto removed = co_await docker::stop_rm(name); !removed)
            co_return std::unexpected(std::move(removed.error()));
        auto id = co_await docker::run(app);
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        state.adopted.erase(app.app_uuid);
        co_return observation(app, "running", std::move(*id));
    }

    if (!c->running) {
        LOG_INFO(kTarget, "starting {} (exited, config unchanged)", name);
        if (auto started = co_await docker::start(name); !started)
            co_return std::unexpected(std::move(started.error()));
    }
    co_return observation(app, "running", c->id);
}

}  // namespace

boost::asio::awaitable<AppObservation> converge_app(const DesiredApp& app,
                                                    const docker::ContainerMap& containers,
                                                    state::CachedState& state, BackoffMap& backoff,
                                                    Clock::time_point pass_time,
                                                    const Clock& clock) {
    const auto found = containers.find(app.container_name);
    const docker::ActualContainer* container = found == containers.end() ? nullptr : &found->second;

    if (auto held = backoff.find(app.app_uuid);
        held != backoff.end() && pass_time < held->second.next_retry)
        co_return observe_only(app, container);

    auto step = co_await converge_step(app, container, state);
    if (step) {
        backoff.erase(app.app_uuid);
        co_return std::move(*step);
    }

    const auto previous = backoff.find(app.app_uuid);
    const AppBackoff* prev = previous == backoff.end() ? nullptr : &previous->second;
    const auto delay = backoff_delay(prev ? std::optional(prev->attempts) : std::nullopt);
    const AppBackoff next = next_backoff(prev, clock.now());
    const std::string error_text = step.error().display();
    LOG_WARN(kTarget, "reconcile failed for {} (attempt {}, retry in {}s): {}", app.container_name,
             next.attempts, delay.count(), error_text);
    backoff.insert_or_assign(app.app_uuid, next);
    co_return error_observation(app, error_text);
}

boost::asio::awaitable<void> run_pass(const mqtt::publisher::MqttPublisher& publisher,
                                      std::string backend_base_url, state::CachedState& state,
                                      BackoffMap& backoff, PassOptions options) {
    const Clock& clock = *options.clock;

    // Step 1: the document.
    auto fetched = co_await fetch::fetch_desired_apps(std::move(backend_base_url));
    if (!fetched) {
        LOG_WARN(kTarget, "desired-apps fetch failed ({:#}); reconciling from cached doc",
                 fetched.error());
        if (state.doc.revision.empty())
            co_return;
    } else {
        if (fetched->revision != state.doc.revision) {
            LOG_INFO(kTarget, "desired-apps doc changed: {} -> {} ({} apps)",
                     shown_revision(state.doc.revision), fetched->revision, fetched->apps.size());
        }
        state.doc = std::move(*fetched);
        save_state(state, options);
    }
    const qelvor_core::models::apps::DesiredAppsDoc doc = state.doc;

    // Step 2: what runs.
    auto listed = co_await docker::list_containers();
    if (!listed) {
        LOG_WARN(kTarget, "docker state unavailable, skipping reconcile pass: {}", listed.error());
        co_return;
    }
    const docker::ContainerMap& containers = *listed;

    // Step 3: orphans, and what no desired app needs any more.
    std::set<std::string> desired;
    for (const auto& app : doc.apps)
        desired.insert(app.app_uuid);
    for (const auto& [name, container] : containers) {
        if (!is_managed_orphan(container, desired))
            continue;
        LOG_INFO(kTarget, "removing orphaned managed container {}", name);
        if (auto removed = co_await docker::stop_rm(name); !removed)
            LOG_WARN(kTarget, "failed to remove orphan {}: {}", name, removed.error());
    }
    std::erase_if(state.adopted, [&](const auto& item) { return !desired.contains(item.first); });
    // An app that left the document must not keep a retry deadline alive.
    drop_undesired(backoff, desired);
    const Clock::time_point pass_time = clock.now();

    // Step 4: every app in document order.
    std::vector<AppObservation> observations;
    observations.reserve(doc.apps.size());
    for (const auto& app : doc.apps) {
        auto seen = co_await converge_app(app, containers, state, backoff, pass_time, clock);
        observations.push_back(std::move(seen));
    }

    // Steps 5 and 6.
    save_state(state, options);
    co_await report::publish(publisher, doc.revision, std::move(observations));
}

}  // namespace event::reconciler
