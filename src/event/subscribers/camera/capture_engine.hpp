#pragma once
#include <string>

namespace event::subscribers::camera::capture_engine {

// Spawns the capture supervisor, which keeps one worker per camera configured at the backend.
// Must be called from inside the runtime; returns at once.
void start_capture_supervisor(std::string backend_base_url);

}  // namespace event::subscribers::camera::capture_engine
