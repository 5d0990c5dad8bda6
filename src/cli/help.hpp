#pragma once
#include <string>

namespace cli::help {

// The help text, 13 lines each ended by a line feed.
std::string render();

}  // namespace cli::help
