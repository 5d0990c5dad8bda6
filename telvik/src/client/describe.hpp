#pragma once
// The DESCRIBE response turned into a presentation.
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <expected>
#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/client/presentation.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::client::parse {

// A reason text on failure (the session wraps it into an RtspResponseError about DESCRIBE).
// Peer text in reasons and warnings is bounded and has its line breaks escaped.
platform::Expected<Presentation, std::string> parse_describe(boost::urls::url request_url,
                                                             const rtsp::msg::Response& response,
                                                             const platform::Bytes& body);

// A URL's text form without its user name and password, for error and log texts.
std::string url_for_display(const boost::urls::url_view& url);

}  // namespace telvik::client::parse
