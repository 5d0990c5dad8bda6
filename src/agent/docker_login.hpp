#pragma once
// Logs the container engine in to a registry through `docker login --password-stdin`.
#include <string>

#include "platform/error.hpp"

namespace qelvor_client {

// Blocks until docker has ended: run it on the blocking pool. The password goes only to the
// program's standard input, never onto its command line or into a log line.
platform::Result<void> docker_login_blocking(const std::string& registry, const std::string& user,
                                             const std::string& password);

}  // namespace qelvor_client
