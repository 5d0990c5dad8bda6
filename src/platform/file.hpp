#pragma once
// Renames that survive a power cut: the file's content reaches the disk before its new name
// does, and the directory holding the new name is flushed after the rename. Without both, a
// file renamed into place can come back empty, or not at all, after the power returns.
//
// Names are taken relative to a directory descriptor, AT_FDCWD for plain paths.
#include <string>

#include "platform/error.hpp"

namespace platform::file {

// Flushes the file open as `fd`, renames `from` (relative to `from_dir`) to `to` (relative to
// `to_dir`), then flushes the directory that holds `to`. Nothing is renamed when the file's
// flush fails.
Result<void> rename_synced(int fd, int from_dir, const std::string& from, int to_dir,
                           const std::string& to);

// The same for a file that is not open: it is opened for reading first, never through a
// symbolic link.
Result<void> rename_synced(int from_dir, const std::string& from, int to_dir,
                           const std::string& to);

// Flushes the entries of the directory that holds `name` (relative to `dir`).
Result<void> sync_parent(int dir, const std::string& name);

}  // namespace platform::file
