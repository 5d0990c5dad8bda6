// Stand-in until the upload spool lands: starts nothing.
#include "event/publishers/camera/spool.hpp"

namespace event::publishers::camera::spool {

void start_spool_uploader() {}

}  // namespace event::publishers::camera::spool
