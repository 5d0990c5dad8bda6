#pragma once
#include <string>
#include <string_view>

namespace cli::version {

inline constexpr std::string_view PROGRAM_NAME = "qelvor-client";
inline constexpr std::string_view VERSION = "0.17.3";

// "{name} {version}", without line feed.
std::string render(std::string_view name, std::string_view version);

}  // namespace cli::version
