#include "event/reconciler/fetch.hpp"

#include "config/config.hpp"
#include "platform/http/async.hpp"

namespace event::reconciler::fetch {

using qelvor_core::models::apps::DesiredAppsDoc;

namespace {

// A desired-apps document of many apps with long environments.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

}  // namespace

std::string apps_config_url(std::string_view backend_base_url) {
    while (!backend_base_url.empty() && backend_base_url.back() == '/')
        backend_base_url.remove_suffix(1);
    return std::string(backend_base_url) + std::string(kPath);
}

boost::asio::awaitable<platform::Result<DesiredAppsDoc>> fetch_desired_apps(
    std::string backend_base_url) {
    std::string url = apps_config_url(backend_base_url);
    std::string token = config::access_token();
    auto body =
        co_await platform::http::get_text(std::move(url), std::move(token), kTimeout, kMaxBody);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto doc = qelvor_core::models::apps::read_desired_apps_doc(*body);
    if (!doc)
        co_return std::unexpected(doc.error().to_error().context("error decoding response body"));
    co_return std::move(*doc);
}

}  // namespace event::reconciler::fetch
