#pragma once
// Logs the container engine in to a registry through `docker login --password-stdin`.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/error.hpp"

namespace qelvor_client {

// Waits for docker on the runtime. The password goes only to the program's standard input,
// never onto its command line or into a log line.
boost::asio::awaitable<platform::Result<void>> docker_login(std::string registry, std::string user,
                                                            std::string password);

}  // namespace qelvor_client
