#pragma once
// The command-line scan: only help and version are known, everything else is ignored.
#include <span>

namespace cli::args {

enum class Choice { run, help, version };

// `args` are the arguments after the program name. The first argument that is exactly one of
// "-h", "--help", "-V", "--version" decides; no argument is an error. Bytes are compared as
// they are, so an argument that is not UTF-8 never matches.
Choice scan(std::span<const char* const> args);

// Skips argv[0].
Choice scan(int argc, const char* const* argv);

}  // namespace cli::args
