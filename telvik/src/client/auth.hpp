#pragma once
// HTTP Basic and Digest authentication for RTSP requests: challenge parsing (several
// WWW-Authenticate lines, or several challenges in one value), RFC 2069 and qop=auth digests
// with nonce counting, MD5 and MD5-sess.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "telvik/client/options.hpp"

namespace telvik::client::auth {

// One challenge: scheme (as written) and its parameters (names lower-cased, values unquoted).
struct Challenge {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
    const std::string* param(std::string_view name) const;
};

// Every challenge of a header value; several WWW-Authenticate lines joined with ", " parse
// as one value.
platform::Expected<std::vector<Challenge>, std::string> parse_challenges(std::string_view value);

// Answers one challenge for every request of a session: Digest when offered, else Basic.
class Responder {
  public:
    enum class Scheme { Basic, Digest };

    static platform::Expected<Responder, std::string> from_header(
        std::string_view www_authenticate);

    // The Authorization header value for one request.
    platform::Expected<std::string, std::string> respond(const RtspCredentials& creds,
                                                         std::string_view uri,
                                                         std::string_view method,
                                                         std::span<const std::uint8_t> body = {});

    Scheme scheme() const { return scheme_; }
    // The challenge said stale=true: the nonce ran out, the credentials did not fail.
    bool stale() const { return stale_; }

    // For tests: fixes the client nonce instead of drawing a random one.
    void set_cnonce_for_test(std::string cnonce) { fixed_cnonce_ = std::move(cnonce); }

  private:
    friend class AuthState;
    Scheme scheme_ = Scheme::Basic;
    std::string realm_;
    std::string nonce_;
    std::optional<std::string> opaque_;
    std::string algorithm_;  // "MD5" or "MD5-sess" as written
    bool sess_ = false;
    bool qop_auth_ = false;
    bool stale_ = false;
    std::uint32_t nc_ = 0;
    std::string cnonce_;  // MD5-sess: fixed per nonce
    std::optional<std::string> fixed_cnonce_;
};

// The session's authentication state (`requested_auth`): the responder once a server asked,
// and how often a challenge was answered on the current connection.
class AuthState {
  public:
    bool present() const { return responder_.has_value(); }
    Responder* responder() { return responder_ ? &*responder_ : nullptr; }

    // A fresh connection (e.g. for TEARDOWN): its server may bind nonces to connections, so
    // one new challenge may be answered there.
    void new_connection() { answered_on_connection_ = false; }

    // Judges a 401. `www_authenticate` is the (joined) header value, if any; `retried` tells
    // that this request was already answered once. Ok: refill and resend the request. Error:
    // the description of the RtspResponseError, e.g. "Received Unauthorized after trying
    // digest auth". A present state answers again only a stale nonce (once per request) or
    // the first challenge on a new connection.
    platform::Expected<void, std::string> on_unauthorized(
        std::optional<std::string_view> www_authenticate, bool have_creds, bool retried);

    // The Authorization value for a request, or none before any challenge.
    platform::Expected<std::optional<std::string>, std::string> authorization(
        const std::optional<RtspCredentials>& creds, std::string_view uri, std::string_view method);

  private:
    std::optional<Responder> responder_;
    bool answered_on_connection_ = false;
};

}  // namespace telvik::client::auth
