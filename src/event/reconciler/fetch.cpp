#include "event/reconciler/fetch.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/http/async.hpp"

namespace event::reconciler::fetch {

using qelvor_core::models::apps::DesiredAppsDoc;

std::string apps_config_url(std::string_view backend_base_url) {
    while (!backend_base_url.empty() && backend_base_url.back() == '/')
        backend_base_url.remove_suffix(1);
    return std::string(backend_base_url) + std::string(kPath);
}

boost::asio::awaitable<platform::Result<DesiredAppsDoc>> fetch_desired_apps(
    std::string backend_base_url) {
    platform::http::ClientOptions options;
    options.timeout = kTimeout;
    auto client = platform::http::Client::build(options);
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    auto request = platform::http::Request::get(apps_config_url(backend_base_url));
    request.bearer(config::access_token());
    auto response = co_await platform::http::send(std::move(*client), std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    if (!response->success())
        co_return platform::fail(fmt::format("HTTP {}", response->status_text()));
    auto body = response->text();
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto doc = qelvor_core::models::apps::read_desired_apps_doc(*body);
    if (!doc)
        co_return std::unexpected(doc.error().to_error().context("error decoding response body"));
    co_return std::move(*doc);
}

}  // namespace event::reconciler::fetch
