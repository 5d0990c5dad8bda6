#pragma once
// The readiness marker: a two-line file that tells when the agent was last running and connected.
#include <string>
#include <string_view>

namespace event::publishers::system::health {

inline constexpr std::string_view kMarkerPath = "/var/run/qelvor-client/ready";

// Writes the marker at its fixed place; failures are logged at debug and otherwise ignored.
void mark_ready(std::string_view version);

// The same at a chosen path (tests).
void mark_ready_at(const std::string& path, std::string_view version);

}  // namespace event::publishers::system::health
