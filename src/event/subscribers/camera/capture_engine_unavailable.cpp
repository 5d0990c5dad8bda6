// Stand-in until scheduled capture lands: starts nothing.
#include "event/subscribers/camera/capture_engine.hpp"

namespace event::subscribers::camera::capture_engine {

void start_capture_supervisor(std::string) {}

}  // namespace event::subscribers::camera::capture_engine
