#pragma once

namespace event::publishers::camera::spool {

// Spawns the spool uploader, which drains captured media to the backend. Must be called from
// inside the runtime; returns at once.
void start_spool_uploader();

}  // namespace event::publishers::camera::spool
