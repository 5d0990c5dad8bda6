#include "event/publishers/system/authentication.hpp"

#include <chrono>

#include "platform/http/async.hpp"

namespace event::publishers::system::authentication {
namespace {

platform::http::Client build_client() {
    platform::http::ClientOptions options;
    options.timeout = std::chrono::seconds(15);
    auto client = platform::http::Client::build(options);
    return client ? std::move(*client) : platform::http::Client();
}

platform::Result<EnrollResponse> read_answer(platform::Result<platform::http::Response> response) {
    if (!response)
        return std::unexpected(std::move(response.error()));
    if (response->success()) {
        auto body = response->text();
        if (!body)
            return std::unexpected(std::move(body.error()));
        auto parsed = qelvor_core::models::enroll::read_enroll_response(*body);
        if (!parsed) {
            return std::unexpected(
                parsed.error().to_error().context("error decoding response body"));
        }
        return std::move(*parsed);
    }
    const std::string text = response->body_error ? std::string() : response->body;
    return platform::fail(
        fmt::format("device token exchange failed ({}): {}", response->status_text(), text));
}

}  // namespace

Enroller::Enroller(std::string backend_base_url, std::string device_token)
    : device_token_(std::move(device_token)), http_client_(build_client()) {
    while (!backend_base_url.empty() && backend_base_url.back() == '/')
        backend_base_url.pop_back();
    token_url_ = backend_base_url + "/fleet-devices/event/token";
}

boost::asio::awaitable<platform::Result<EnrollResponse>> Enroller::enroll() const {
    auto request = platform::http::Request::post(token_url_);
    request.bearer(device_token_);
    request.json(R"({"agent_version":")" + std::string(kAgentVersion) + R"("})");
    auto response = co_await platform::http::send(http_client_, std::move(request));
    co_return read_answer(std::move(response));
}

}  // namespace event::publishers::system::authentication
