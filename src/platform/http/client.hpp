#pragma once
// The request model of the HTTPS client: requests, responses and the settings of a client. A
// client only holds its settings, so it is cheap to build and safe to share between threads;
// requests are sent from a task with send() in platform/http/async.hpp, which holds no thread
// while the request runs. Connections to a host are kept and reused, as libcurl does, unless a
// client asks for a connection of each request's own.
//
// Every client: http and https only (redirects too), redirects followed (at most 10), peer and
// host verification always on (TLS 1.2 or newer), trust from SSL_CERT_FILE / SSL_CERT_DIR when
// set, else the system store; proxies from the standard environment variables. Header values
// marked sensitive never reach diagnostic output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/http/status.hpp"

namespace platform::http {

enum class Method { get, head, post, put, patch, delete_ };

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // value never shown in diagnostics
};

// "type/subtype" with optional ";name=value" parameters, RFC 9110 token characters.
bool valid_media_type(std::string_view text);

// The URL with any userinfo ("user:password@") removed; otherwise verbatim.
std::string redact_url(std::string_view url);

// multipart/form-data body; the boundary is chosen at random per request.
class Form {
  public:
    struct Part {
        enum class Kind { text, file, bytes };
        Kind kind = Kind::text;
        std::string name;
        std::string value;           // text
        std::filesystem::path path;  // file: streamed from disk while sending
        platform::Bytes data;        // bytes: sent from memory without copying
        std::optional<std::string> filename;
        std::string content_type;
    };

    // A text part: name and value only (no file name, no content type of its own).
    Form& text(std::string name, std::string value);
    // A file part read from disk while the request is sent. The file name defaults to the
    // path's last component. Fails on a content type that is not a media type.
    Result<void> file(std::string name, std::filesystem::path path, std::string content_type,
                      std::optional<std::string> filename = std::nullopt);
    // A part from memory with a file name and a content type.
    Result<void> bytes(std::string name, platform::Bytes data, std::string filename,
                       std::string content_type);

    const std::vector<Part>& parts() const { return parts_; }

  private:
    std::vector<Part> parts_;
};

// The address that host:port is reached at, in place of a name look-up. The URL keeps the name,
// so the Host header, TLS name indication and certificate check still go by the name.
struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::string address;  // numeric, IPv4 or IPv6
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;  // raw body; its Content-Type goes into headers
    std::optional<Form> form;         // multipart body, takes the place of body
    std::vector<Pin> pins;

    static Request get(std::string url) { return make(Method::get, std::move(url)); }
    static Request post(std::string url) { return make(Method::post, std::move(url)); }
    static Request make(Method method, std::string url) {
        Request r;
        r.method = method;
        r.url = std::move(url);
        return r;
    }

    Request& header(std::string name, std::string value, bool sensitive = false);
    // "Authorization: Bearer {token}", marked sensitive.
    Request& bearer(std::string_view token);
    // A JSON text sent as "application/json".
    Request& json(std::string text);
    Request& multipart(Form f);
    Request& pin(std::string host, std::uint16_t port, std::string address);
};

struct Response {
    std::uint16_t status = 0;
    // Headers of the final response, in order, names as received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set when the status and headers arrived but the body could not be read to its end
    // (connection lost, time-out, larger than the client's limit, the bound on the bodies of
    // all requests in flight); body holds what came, at most the client's limit.
    std::optional<Error> body_error;
    // The body was longer than the client's limit: body holds its start.
    bool body_cut = false;
    std::string url;  // final URL after redirects, userinfo removed

    bool success() const { return status >= 200 && status <= 299; }
    // "401 Unauthorized"
    std::string status_text() const { return status_display(status); }
    // The whole body, or the error that kept it from being read.
    Result<std::string> text() const;
    // First header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// What a caller that only looks at the status keeps of a body: enough for an error text.
inline constexpr std::size_t kStatusOnlyBody = 4 * 1024;
// What a client keeps unless told otherwise: a short JSON answer.
inline constexpr std::size_t kDefaultMaxBody = 64 * 1024;

struct ClientOptions {
    // Total time from the start of the request until the body has been read; none: no limit.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
    // The body bytes the caller accepts; a longer body ends the request there (see
    // Response::body_error). Callers that read more than a short answer say how much they take,
    // callers that only look at the status take kStatusOnlyBody.
    std::size_t max_body = kDefaultMaxBody;
    long max_redirects = 10;
    // A connection of each request's own, closed when it ends, never one kept from another.
    bool own_connection = false;
    // Trust anchors in place of SSL_CERT_FILE (tests); the system store otherwise.
    std::optional<std::filesystem::path> ca_file = std::nullopt;
};

class Client {
  public:
    // Default settings, no time-out.
    Client();
    // Fails on settings that cannot work (zero time-out, unreadable CA file, zero body limit).
    static Result<Client> build(ClientOptions options);

    const ClientOptions& options() const { return options_; }

  private:
    explicit Client(ClientOptions options) : options_(std::move(options)) {}
    ClientOptions options_;
};

}  // namespace platform::http
