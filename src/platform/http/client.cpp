#include "platform/http/client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/text.hpp"

namespace platform::http {

using detail::iequals;
using detail::is_token;
using detail::trim_ows;

bool valid_media_type(std::string_view text) {
    const auto semi = text.find(';');
    const std::string_view essence = trim_ows(text.substr(0, semi));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return false;
    if (semi == std::string_view::npos)
        return true;
    std::string_view params = text.substr(semi + 1);
    while (!params.empty()) {
        const auto next = params.find(';');
        const std::string_view p = trim_ows(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (p.empty())
            continue;
        const auto eq = p.find('=');
        if (eq == std::string_view::npos || !is_token(p.substr(0, eq)))
            return false;
        const std::string_view v = p.substr(eq + 1);
        if (v.empty())
            return false;
        if (v.front() == '"') {
            if (v.size() < 2 || v.back() != '"')
                return false;
        } else if (!is_token(v)) {
            return false;
        }
    }
    return true;
}

std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, start));
    out += url.substr(start + at + 1);
    return out;
}

Form& Form::text(std::string name, std::string value) {
    Part p;
    p.kind = Part::Kind::text;
    p.name = std::move(name);
    p.value = std::move(value);
    parts_.push_back(std::move(p));
    return *this;
}

Result<void> Form::file(std::string name, std::filesystem::path path, std::string content_type,
                        std::optional<std::string> filename) {
    if (!valid_media_type(content_type))
        return fail(fmt::format("invalid content type `{}`", content_type));
    Part p;
    p.kind = Part::Kind::file;
    p.name = std::move(name);
    p.filename = filename ? std::move(filename) : std::optional(path.filename().string());
    p.path = std::move(path);
    p.content_type = std::move(content_type);
    parts_.push_back(std::move(p));
    return {};
}

Result<void> Form::bytes(std::string name, platform::Bytes data, std::string filename,
                         std::string content_type) {
    if (!valid_media_type(content_type))
        return fail(fmt::format("invalid content type `{}`", content_type));
    Part p;
    p.kind = Part::Kind::bytes;
    p.name = std::move(name);
    p.data = std::move(data);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    parts_.push_back(std::move(p));
    return {};
}

Request& Request::header(std::string name, std::string value, bool sensitive) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
}

Request& Request::bearer(std::string_view token) {
    return header("Authorization", fmt::format("Bearer {}", token), true);
}

Request& Request::json(std::string text) {
    body = std::move(text);
    return header("Content-Type", "application/json");
}

Request& Request::multipart(Form f) {
    form = std::move(f);
    return *this;
}

Request& Request::pin(std::string host, std::uint16_t port, std::string address) {
    pins.push_back(Pin{std::move(host), port, std::move(address)});
    return *this;
}

Result<std::string> Response::text() const {
    if (body_error)
        return std::unexpected(*body_error);
    return body;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name))
            return std::string_view(v);
    }
    return std::nullopt;
}

Client::Client() = default;

Result<Client> Client::build(ClientOptions options) {
    if (options.timeout && options.timeout->count() <= 0)
        return fail("the request time-out must be positive");
    if (options.connect_timeout && options.connect_timeout->count() <= 0)
        return fail("the connect time-out must be positive");
    if (options.ca_file && ::access(options.ca_file->c_str(), R_OK) != 0) {
        const int err = errno;
        return fail(fmt::format("cannot read CA file {}: {}", options.ca_file->string(),
                                os_error_text(err)));
    }
    if (options.max_body == 0)
        return fail("the body limit must be positive");
    return Client(std::move(options));
}

}  // namespace platform::http
