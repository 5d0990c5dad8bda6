#pragma once
// The canonical form of a command's action name, shared by the dispatcher and the camera router.
#include <string>
#include <string_view>

namespace event::subscribers {

// Unicode white space trimmed at both ends, leading then trailing "/" removed, ASCII
// lower-cased, ".", "-" and "/" turned into "_". May be empty.
std::string canonical_action(std::string_view action);

}  // namespace event::subscribers
