#pragma once
// Credentials hidden from the "Received on" log line of command intake, whatever shape the
// payload has.
#include <string>
#include <string_view>
#include <vector>

namespace qelvor_client {

// The payload as logged; `action` (the canonical action) names the record its handler reads,
// so that the array form's positions are masked like the fields they stand for.
//
// When it parses as JSON, the rules of platform/json/secrets.hpp apply at any depth: "password"
// members of any type, every value inside "credentials", container "env" values, the userinfo
// of "rtsp_url" and of every URL in any key or string. A string that holds JSON is masked as a
// payload of its own.
//
// When it does not parse, it is masked by default: every string and bare word becomes "***",
// except the keys the agent's records name and the plain values (short, without escapes or
// '@') of a few keys that are never secret ("id", "action", the "*_uuid" fields, ...) where
// they stand as `, "key": value ,` would. Quotes, escapes or a cut can only make it mask more.
std::string masked_payload(std::string_view payload, std::string_view action = {});

// The values the same rules find secret, for scrubbing by value from every text that leaves
// for the command (platform::log::SecretScope): password values, every value of credentials,
// env values, the userinfo and secret query values of URLs (platform::json::secrets::
// url_secrets), in a string that holds JSON too. Text that does not parse gives what its URLs
// carry. At most kMaxPayloadSecrets values.
inline constexpr std::size_t kMaxPayloadSecrets = 256;
std::vector<std::string> payload_secrets(std::string_view payload, std::string_view action = {});

}  // namespace qelvor_client
