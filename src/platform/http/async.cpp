#include "platform/http/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "platform/http/engine.hpp"

namespace platform::http {

namespace asio = boost::asio;

asio::awaitable<Result<Response>> send(Client client, Request request) {
    const auto started = std::chrono::steady_clock::now();
    const auto executor = co_await asio::this_coro::executor;
    auto engine = detail::engine_for(executor);
    if (!engine)
        co_return fail("cannot send a request: no io_context to run it on");
    co_return co_await detail::run_request(std::move(engine), client.options(), std::move(request),
                                           started);
}

asio::awaitable<Result<std::string>> get_text(std::string url, std::string token,
                                              std::chrono::milliseconds timeout,
                                              std::size_t max_body) {
    auto client = Client::build(ClientOptions{.timeout = timeout, .max_body = max_body});
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    auto request = Request::get(std::move(url));
    request.bearer(token);
    auto response = co_await send(std::move(*client), std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    if (!response->success())
        co_return fail(fmt::format("HTTP {}", response->status_text()));
    co_return response->text();
}

}  // namespace platform::http
