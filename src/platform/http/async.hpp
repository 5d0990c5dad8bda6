#pragma once
// The HTTPS client from a task. No thread waits for the answer: the request runs on the libcurl
// engine of the runtime (platform/http/engine.hpp) and the caller resumes on its own executor
// once it has ended. The client's total time-out counts from this call. A cancelled caller stops
// the request: its transfer is removed and the wait throws operation_aborted.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/http/client.hpp"

namespace platform::http {

// An error means no final response arrived: invalid URL or header, file part unreadable, a
// set-up libcurl refused, connection, TLS, time-out, redirect to a scheme other than http or
// https, too many redirects.
boost::asio::awaitable<Result<Response>> send(Client client, Request request);

// A GET with "Authorization: Bearer {token}" whose answer must be a success: its whole body
// (at most `max_body` bytes), else "HTTP {status text}" or the client's error.
boost::asio::awaitable<Result<std::string>> get_text(std::string url, std::string token,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t max_body);

}  // namespace platform::http
