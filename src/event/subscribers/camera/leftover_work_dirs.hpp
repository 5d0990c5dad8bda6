#pragma once
// The start-up clean-up of the work directories that earlier runs left behind.
#include <cstddef>
#include <filesystem>

namespace event::subscribers::camera {

// Removes from `base` the work directories that earlier runs left behind (killed, or stopped by
// a signal): only directories named as work_dir_name() says, owned by this process's user, and
// not locked by a live WorkDir. Returns how many went.
std::size_t remove_leftover_work_dirs(const std::filesystem::path& base);
// The same in the system temporary directory.
std::size_t remove_leftover_work_dirs();

}  // namespace event::subscribers::camera
