#pragma once
// The HTTPS client from a task. No thread waits for the answer: the request runs on the libcurl
// engine of the runtime (platform/http/engine.hpp) and the caller resumes on its own executor
// once it has ended. The client's total time-out counts from this call. A cancelled caller stops
// the request: its transfer is removed and the wait throws operation_aborted.
#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"

namespace platform::http {

boost::asio::awaitable<Result<Response>> send(Client client, Request request);

}  // namespace platform::http
