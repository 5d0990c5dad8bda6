#pragma once
// The HTTPS client from a task: the request runs on the blocking pool and the caller resumes on
// its own executor. A cancelled caller does not stop the request; it resumes when the request
// has ended (at most the client's time-out later).
#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"
#include "platform/runtime/blocking.hpp"

namespace platform::http {

inline boost::asio::awaitable<Result<Response>> send(Client client, Request request) {
    // Named first: g++ 12 mishandles a capturing lambda temporary inside co_await.
    auto job = [client = std::move(client), request = std::move(request)] {
        return client.perform(request);
    };
    co_return co_await platform::runtime::blocking(job);
}

}  // namespace platform::http
