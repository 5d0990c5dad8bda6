// ONVIF GetDeviceInformation, sent without credentials through our HTTP client.
#include <boost/url/parse.hpp>

#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/http/async.hpp"
#include "platform/text/utf8.hpp"

namespace event::subscribers::camera::discover {

namespace asio = boost::asio;

namespace {

// Device addresses come from any host on the network: only http and https are ever requested.
bool http_url(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url)
        return false;
    const auto scheme = url->scheme_id();
    return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
           url->has_authority() && !url->host().empty();
}

}  // namespace

std::optional<DeviceInformation> read_device_information(std::string_view body) {
    DeviceInformation info{xml_text(body, "Manufacturer"), xml_text(body, "Model"),
                           xml_text(body, "FirmwareVersion"), xml_text(body, "SerialNumber")};
    if (!info.manufacturer && !info.model && !info.firmware_version && !info.serial_number)
        return std::nullopt;
    return info;
}

asio::awaitable<std::optional<DeviceInformation>> get_device_information(std::string xaddr) {
    if (!http_url(xaddr))
        co_return std::nullopt;
    auto client = platform::http::Client::build(platform::http::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceInformationTimeout),
        .max_body = kMaxDeviceInformationBody,
        .max_redirects = 10});
    if (!client)
        co_return std::nullopt;
    platform::http::Request request = platform::http::Request::post(std::move(xaddr));
    request.header("Content-Type", "application/soap+xml; charset=utf-8");
    request.body = std::string(kDeviceInformationRequest);
    auto response = co_await platform::http::send(std::move(*client), std::move(request));
    if (!response)
        co_return std::nullopt;
    auto body = response->text();
    if (!body)
        co_return std::nullopt;
    co_return read_device_information(platform::text::from_utf8_lossy(*body));
}

}  // namespace event::subscribers::camera::discover
