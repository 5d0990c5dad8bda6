#include "client/auth.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <iterator>

#include "platform/error.hpp"
#include "platform/text/ascii.hpp"
#include "telvik/format.hpp"

namespace telvik::client::auth {

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
namespace ascii = platform::text::ascii;

// Optional white space of HTTP: blank and tab.
bool is_ows(char c) {
    return ascii::kBlanks.contains(c);
}

constexpr ascii::CharSet kComma{","};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return lower(a) == lower(b);
}

class Lexer {
  public:
    explicit Lexer(std::string_view s) : s_(s) {}
    void skip_ows() {
        while (i_ < s_.size() && is_ows(s_[i_]))
            ++i_;
    }
    // Skips blanks and commas; true when any comma was seen.
    bool skip_separators() {
        bool comma = false;
        while (i_ < s_.size() && (is_ows(s_[i_]) || s_[i_] == ',')) {
            comma |= s_[i_] == ',';
            ++i_;
        }
        return comma;
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    void bump() { ++i_; }
    std::string_view token() {
        const auto start = i_;
        while (i_ < s_.size() && is_tchar(s_[i_]))
            ++i_;
        return s_.substr(start, i_ - start);
    }
    std::size_t pos() const { return i_; }
    void seek(std::size_t p) { i_ = p; }
    platform::Expected<std::string, std::string> quoted() {
        ++i_;  // opening quote
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return out;
            if (c == '\\') {
                if (i_ >= s_.size())
                    break;
                out += s_[i_++];
            } else {
                out += c;
            }
        }
        return std::unexpected(std::string("unterminated quoted string"));
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr) != 1)
        return {};
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i)
        fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16 |
                                std::uint32_t(std::uint8_t(in[i + 1])) << 8 |
                                std::uint8_t(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const auto rest = in.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Quoted-string form of a value for the Authorization header.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool has_control_chars(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string random_cnonce() {
    std::array<unsigned char, 8> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Only the uniqueness of the client nonce matters, not its secrecy.
        static std::uint64_t counter = 0;
        const auto v = ++counter;
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    std::string out;
    for (auto x : b)
        fmt::format_to(std::back_inserter(out), "{:02x}", x);
    return out;
}

}  // namespace

const std::string* Challenge::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name)
            return &v;
    return nullptr;
}

platform::Expected<std::vector<Challenge>, std::string> parse_challenges(std::string_view value) {
    std::vector<Challenge> out;
    Lexer lx(value);
    lx.skip_separators();
    while (!lx.at_end()) {
        const auto item_start = lx.pos();
        const std::string_view tok = lx.token();
        if (tok.empty())
            return std::unexpected(fmt::format("unexpected character at offset {}", lx.pos()));
        lx.skip_ows();
        if (lx.peek() == '=') {
            // name=value of the current challenge, or a token68 ("abc==")
            lx.bump();
            lx.skip_ows();
            if (out.empty())
                return std::unexpected(std::string("parameter before any scheme"));
            if (lx.peek() == '=' || lx.at_end() || lx.peek() == ',') {
                while (lx.peek() == '=')
                    lx.bump();
                out.back().params.emplace_back(
                    "", std::string(value.substr(item_start, lx.pos() - item_start)));
            } else if (lx.peek() == '"') {
                auto q = lx.quoted();
                if (!q)
                    return std::unexpected(std::move(q.error()));
                out.back().params.emplace_back(lower(tok), std::move(*q));
            } else {
                const auto v = lx.token();
                if (v.empty())
                    return std::unexpected(
                        fmt::format("unexpected character at offset {}", lx.pos()));
                out.back().params.emplace_back(lower(tok), std::string(v));
            }
        } else {
            // The blanks after a scheme separate it from its first parameter.
            out.push_back(Challenge{std::string(tok), {}});
            lx.skip_separators();
            continue;
        }
        const auto before = lx.pos();
        lx.skip_separators();
        if (!lx.at_end() && lx.pos() == before)
            return std::unexpected(fmt::format("unexpected character at offset {}", lx.pos()));
    }
    if (out.empty())
        return std::unexpected(std::string("no challenge"));
    return out;
}

platform::Expected<Responder, std::string> Responder::from_header(
    std::string_view www_authenticate) {
    auto challenges = parse_challenges(www_authenticate);
    if (!challenges)
        return std::unexpected(std::move(challenges.error()));
    std::string refused;
    const Challenge* basic = nullptr;
    for (const auto& c : *challenges) {
        if (iequals(c.scheme, "Basic")) {
            if (!basic)
                basic = &c;
            continue;
        }
        if (!iequals(c.scheme, "Digest"))
            continue;
        const auto* realm = c.param("realm");
        const auto* nonce = c.param("nonce");
        const auto* algorithm = c.param("algorithm");
        const auto* qop = c.param("qop");
        if (!realm || !nonce) {
            refused = "Digest challenge without realm or nonce";
            continue;
        }
        std::string alg = algorithm ? *algorithm : "MD5";
        const bool md5 = iequals(alg, "MD5");
        const bool sess = iequals(alg, "MD5-sess");
        if (!md5 && !sess) {
            refused = fmt::format("unsupported Digest algorithm {}", bounded_text(alg, 32));
            continue;
        }
        bool qop_auth = false;
        if (qop) {
            // A list such as "auth,auth-int"; only auth is answered.
            ascii::for_each_token(*qop, kComma, [&](std::string_view one) {
                if (iequals(ascii::trim(one, ascii::kBlanks), "auth"))
                    qop_auth = true;
            });
            if (!qop_auth) {
                refused = fmt::format("unsupported Digest qop {}", bounded_text(*qop, 32));
                continue;
            }
        }
        Responder r;
        r.scheme_ = Scheme::Digest;
        r.realm_ = *realm;
        r.nonce_ = *nonce;
        if (const auto* opaque = c.param("opaque"))
            r.opaque_ = *opaque;
        r.algorithm_ = algorithm ? *algorithm : std::string();
        r.sess_ = sess;
        r.qop_auth_ = qop_auth;
        const auto* stale = c.param("stale");
        r.stale_ = stale && iequals(*stale, "true");
        return r;
    }
    if (basic) {
        Responder r;
        r.scheme_ = Scheme::Basic;
        if (const auto* realm = basic->param("realm"))
            r.realm_ = *realm;
        return r;
    }
    if (!refused.empty())
        return std::unexpected(std::move(refused));
    std::string schemes;
    for (const auto& c : *challenges) {
        if (!schemes.empty())
            schemes += ", ";
        schemes += bounded_text(c.scheme, 32);
    }
    return std::unexpected(fmt::format("no supported authentication scheme among {}", schemes));
}

platform::Expected<std::string, std::string> Responder::respond(
    const RtspCredentials& creds, std::string_view uri, std::string_view method,
    std::span<const std::uint8_t> body) {
    (void)body;  // qop=auth-int is never chosen, so the body is not hashed
    if (has_control_chars(creds.username) || has_control_chars(creds.password))
        return std::unexpected(std::string("credentials contain control characters"));
    // A peer's control characters must not reach a header line.
    if (has_control_chars(realm_) || has_control_chars(nonce_) ||
        (opaque_ && has_control_chars(*opaque_)) || has_control_chars(algorithm_))
        return std::unexpected(std::string("challenge contains control characters"));
    if (has_control_chars(uri) || has_control_chars(method))
        return std::unexpected(std::string("request contains control characters"));
    if (scheme_ == Scheme::Basic)
        return "Basic " + base64(creds.username + ":" + creds.password);

    std::string ha1 = md5_hex(creds.username + ":" + realm_ + ":" + creds.password);
    if (ha1.empty())
        return std::unexpected(std::string("MD5 is not available"));
    if (cnonce_.empty())
        cnonce_ = fixed_cnonce_ ? *fixed_cnonce_ : random_cnonce();
    if (sess_)
        ha1 = md5_hex(ha1 + ":" + nonce_ + ":" + cnonce_);
    const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
    std::string response;
    std::string nc;
    if (qop_auth_) {
        ++nc_;
        nc = fmt::format("{:08x}", nc_);
        response = md5_hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce_ + ":auth:" + ha2);
    } else {
        response = md5_hex(ha1 + ":" + nonce_ + ":" + ha2);
    }
    std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}",
                                  quote(creds.username), quote(realm_), quote(nonce_), quote(uri),
                                  quote(response));
    if (!algorithm_.empty())
        out += ", algorithm=" + algorithm_;
    if (opaque_)
        out += ", opaque=" + quote(*opaque_);
    if (qop_auth_ || sess_)
        out += ", cnonce=" + quote(cnonce_);
    if (qop_auth_)
        out += ", qop=auth, nc=" + nc;
    return out;
}

platform::Expected<void, std::string> AuthState::on_unauthorized(
    std::optional<std::string_view> www_authenticate, bool have_creds, bool retried) {
    if (responder_) {
        // Answer again only when the server says the nonce ran out, or when this is the first
        // challenge on a new connection; anything else means the credentials were refused.
        if (have_creds && www_authenticate) {
            auto fresh = Responder::from_header(*www_authenticate);
            if (fresh && ((fresh->stale() && !retried) || !answered_on_connection_)) {
                if (responder_->fixed_cnonce_)
                    fresh->fixed_cnonce_ = responder_->fixed_cnonce_;
                responder_ = std::move(*fresh);
                answered_on_connection_ = true;
                return {};
            }
        }
        return std::unexpected(std::string("Received Unauthorized after trying digest auth"));
    }
    if (!www_authenticate)
        return std::unexpected(std::string("Unauthorized without WWW-Authenticate header"));
    if (!have_creds)
        return std::unexpected(std::string("Authentication requested and no credentials supplied"));
    auto r = Responder::from_header(*www_authenticate);
    if (!r)
        return std::unexpected(
            fmt::format("Can't understand WWW-Authenticate header: {}", r.error()));
    responder_ = std::move(*r);
    answered_on_connection_ = true;
    return {};
}

platform::Expected<std::optional<std::string>, std::string> AuthState::authorization(
    const std::optional<RtspCredentials>& creds, std::string_view uri, std::string_view method) {
    if (!responder_)
        return std::nullopt;
    if (!creds)
        return std::unexpected(std::string("authentication requested and no credentials supplied"));
    auto v = responder_->respond(*creds, uri, method);
    if (!v)
        return std::unexpected(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
}

}  // namespace telvik::client::auth
