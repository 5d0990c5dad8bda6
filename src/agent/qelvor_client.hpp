#pragma once
#include <optional>
#include <span>

#include "config/config.hpp"
#include "platform/error.hpp"

namespace qelvor_client {

// Process entry: runs the main body and returns the exit status. A body error is written as
// "Error: " + its debug form + "\n" on standard error, status 1.
int main(int argc, char** argv);

// The allocator settings of the agent (arenas, when blocks are mapped and memory returned), set
// first thing in main; benchmarks of the agent's paths set the same.
void tune_allocator();

// Start-up before enrollment: argument scan (help or version printed: nullopt), env files,
// logger, settings, and the device-token check (its error ends the body).
platform::Result<std::optional<config::Config>> prepare(std::span<const char* const> args);

}  // namespace qelvor_client
