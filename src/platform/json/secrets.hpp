#pragma once
// What is secret in the agent's JSON payloads, wherever they are shown: the payload logged on
// intake, and the reader's own error texts.
#include <string>
#include <string_view>
#include <vector>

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
// everything before the last '@' (a password may hold an unencoded '#', '/', '?' or '@'); and
// the value of every query parameter whose name holds "pass", "pwd", "token" or "secret" (in
// any case).
std::string mask_urls(std::string_view text);
// One URL as a whole: the same, with "has a scheme" taken only from a scheme at the start of
// the text; without one, everything before its last '@'.
std::string mask_url(std::string_view url);

// What a URL text (or any text holding URLs) carries that is secret, for scrubbing by value:
// each candidate userinfo (the text before each '@', from the start, after a leading scheme
// and after each "://"), its password part (after its first ':'), the values of secret query
// parameters, and the percent-decoded forms of all of these.
std::vector<std::string> url_secrets(std::string_view text);

// Whether a text starts, after blanks, byte order marks or form feeds, as JSON text does
// with '{', '[' or '"': such a string may be a payload of its own and is never quoted.
bool holds_json(std::string_view text);

}  // namespace platform::json::secrets
