#pragma once
// The desired-apps reconciler: one background task that converges the device's managed
// containers on the backend's document.
#include <string>

#include "mqtt/publisher.hpp"
#include "platform/runtime/channel.hpp"

namespace event::reconciler {

// One poke of the reconciler ("apps_state" command).
struct Trigger {};

inline constexpr std::size_t kTriggerCapacity = 8;

// Spawns the reconciler task and hands back the sending end of its trigger channel. Must be
// called from inside the runtime.
platform::runtime::Sender<Trigger> start_reconciler(mqtt::publisher::MqttPublisher publisher,
                                                    std::string backend_base_url);

}  // namespace event::reconciler
