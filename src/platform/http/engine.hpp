#pragma once
// libcurl driven from an io_context: one multi handle per io_context (an Asio service, so it goes
// with its context), touched only from one strand of it. Curl's sockets are watched as stream
// descriptors that never own them, its timer is a steady_timer, and each request is one easy
// handle whose caller sleeps on its own executor until the engine hands it the outcome. The
// agent's requests all run on the runtime's engine, whatever executor they start from (the
// runtime's pool or a thread of on_own_thread); without a runtime a request runs on the engine
// of its caller's io_context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace platform::http::detail {

class Engine;

// The engine that serves a caller on `executor`; null when there is none (no runtime and no
// io_context behind the executor).
std::shared_ptr<Engine> engine_for(const boost::asio::any_io_executor& executor);

// Bytes of response bodies that the requests in flight on one engine hold at most together.
inline constexpr std::size_t kBodyBytesInFlight = 32 * 1024 * 1024;

// One request on `engine`; the client's total time-out counts from `started`.
boost::asio::awaitable<Result<Response>> run_request(std::shared_ptr<Engine> engine,
                                                     ClientOptions options, Request request,
                                                     std::chrono::steady_clock::time_point started);

}  // namespace platform::http::detail
