#pragma once
// Credentials hidden from the "Received on" log line of command intake, whether or not the
// payload parses as JSON.
#include <string>
#include <string_view>

namespace qelvor_client {

// The payload as logged. When it parses as JSON: every "password" member (any type, any depth)
// becomes "***", the userinfo of every "rtsp_url" value and of every "rtsp://" URL in any string
// value is masked, and the value part of every container "env" entry is masked. When it does
// not parse, the same is done on its text as it stands: the value after every "password" key and
// the userinfo of every "rtsp://" URL and every "rtsp_url" value are masked, the rest is kept.
std::string masked_payload(std::string_view payload);

// The userinfo of every "rtsp://" URL in the text replaced by "***". A password may hold an
// unencoded '#', '/', '?' or '@', so the userinfo ends at the URL's last '@'. A URL ends at
// white space or at the end of the text.
std::string mask_rtsp_urls(std::string_view text);

}  // namespace qelvor_client
