#pragma once
// What is secret in the agent's JSON payloads, wherever they are shown: the payload logged on
// intake, and the reader's own error texts.
#include <string>
#include <string_view>

namespace platform::json::secrets {

inline constexpr std::string_view mask = "***";

enum class Rule {
    plain,    // shown, with the userinfo of any URL in it masked
    secret,   // the whole value, of any type, is masked
    entries,  // every value inside is masked ("credentials": the pairs offered to cameras)
    env,      // container environment: each "NAME=value" keeps its name only
    url,      // one URL as a whole, with or without its scheme: its userinfo is masked
};

// The rule for the value of a member or field named `key`. "password" is matched in any case
// and inside longer names ("db_password").
Rule rule_for(std::string_view key);

// Text with the userinfo of every URL masked: after a "://", up to the end of the text,
// everything before the last '@' (a password may hold an unencoded '#', '/', '?' or '@').
std::string mask_urls(std::string_view text);
// One URL as a whole: the same, and without a scheme everything before its last '@'.
std::string mask_url(std::string_view url);

}  // namespace platform::json::secrets
