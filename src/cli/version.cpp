#include "cli/version.hpp"

#include <fmt/format.h>

namespace cli::version {

std::string render(std::string_view name, std::string_view version) {
    return fmt::format("{} {}", name, version);
}

}  // namespace cli::version
