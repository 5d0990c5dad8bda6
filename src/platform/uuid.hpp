#pragma once
// Random (version 4) UUIDs in their 36-character lower-case hyphenated text.
#include <string>

namespace platform {

std::string uuid_v4();

}  // namespace platform
