#pragma once
// Device-token exchange: the long-lived device token buys a device id, a short-lived access
// token and the broker's address.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/models/enroll.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace event::publishers::system::authentication {

using qelvor_core::models::enroll::EnrollRegistry;
using qelvor_core::models::enroll::EnrollResponse;

inline constexpr std::string_view kAgentVersion = "0.17.3";

class Enroller {
  public:
    // Cannot fail: without a client that honours the time-out, a default client is used.
    Enroller(std::string backend_base_url, std::string device_token);

    const std::string& token_url() const { return token_url_; }

    // One exchange, within the client's 15 s time-out; holds no thread while it waits.
    boost::asio::awaitable<platform::Result<EnrollResponse>> enroll() const;

  private:
    std::string token_url_;
    std::string device_token_;
    platform::http::Client http_client_;
};

}  // namespace event::publishers::system::authentication
