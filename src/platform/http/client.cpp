#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/http/engine.hpp"
#include "platform/http/transfer.hpp"
#include "platform/log.hpp"
#include "platform/text/ascii.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kTarget = "platform::http";
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Blanks before a value; blanks and the line end after it.
std::string_view trim_ows(std::string_view s) {
    using namespace platform::text::ascii;
    return trim_end(trim_start(s, kBlanks), kBlanksAndLineEnds);
}

// Once per process; the result is kept so that every client can report a failed start.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return rc;
}

Result<void> curl_ready() {
    if (const CURLcode rc = global_init(); rc != CURLE_OK)
        return fail(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc)));
    return {};
}

std::string os_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// What went wrong, in a few words, for the outermost message.
std::string kind_text(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return "operation timed out";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "could not resolve host";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "could not resolve proxy";
        case CURLE_COULDNT_CONNECT:
            return "connection failed";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "TLS certificate verification failed";
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS handshake failed";
        case CURLE_SSL_CACERT_BADFILE:
            return "TLS trust anchors could not be loaded";
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "URL scheme is not allowed";
        case CURLE_GOT_NOTHING:
            return "connection closed before a response";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return "connection error";
        default:
            return curl_easy_strerror(rc);
    }
}

// Replaces every occurrence of each secret with "***".
void scrub(std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.empty())
            continue;
        for (std::size_t pos = text.find(s); pos != std::string::npos;
             pos = text.find(s, pos + 3)) {
            text.replace(pos, s.size(), "***");
        }
    }
}

// Removes userinfo from every "scheme://user@host" inside a free text.
std::string scrub_userinfo(std::string text) {
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        const std::size_t start = pos + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               text[end] != ' ' && text[end] != '\'' && text[end] != '"' && text[end] != '\n')
            ++end;
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end)
            text.erase(start, at + 1 - start);
        pos = start;
    }
    return text;
}

struct FileSource {
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t offset = 0;
    ~FileSource() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct BytesSource {
    platform::Bytes data;
    std::size_t offset = 0;
};

size_t file_read(char* buf, size_t size, size_t nitems, void* arg) {
    auto* src = static_cast<FileSource*>(arg);
    const curl_off_t left = src->size - src->offset;
    if (left <= 0)
        return 0;
    const std::size_t want = std::min<std::size_t>(size * nitems, static_cast<std::size_t>(left));
    for (;;) {
        const ssize_t n = ::pread(src->fd, buf, want, src->offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A file that shrank or failed while sending: the declared size cannot be met.
        if (n <= 0)
            return CURL_READFUNC_ABORT;
        src->offset += n;
        return static_cast<size_t>(n);
    }
}

int file_seek(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > src->size)
        return CURL_SEEKFUNC_CANTSEEK;
    src->offset = offset;
    return CURL_SEEKFUNC_OK;
}

size_t bytes_read(char* buf, size_t size, size_t nitems, void* arg) {
    auto* src = static_cast<BytesSource*>(arg);
    const std::size_t n = std::min(size * nitems, src->data.size() - src->offset);
    std::memcpy(buf, src->data.data() + src->offset, n);
    src->offset += n;
    return n;
}

int bytes_seek(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<BytesSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > src->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    src->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct Exchange {
    std::size_t max_body = 0;
    bool follow = true;
    Response response;
    std::uint16_t code = 0;
    bool has_location = false;
    bool final_headers = false;  // complete headers of a response that is not followed
    bool body_too_large = false;
    std::size_t header_bytes = 0;
    std::vector<std::string> secrets;
    std::vector<std::string> sensitive_names;
};

size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
    auto* t = static_cast<Exchange*>(arg);
    const std::size_t len = size * nitems;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response: an interim one, a followed redirect or the final one.
        t->response.headers.clear();
        t->header_bytes = 0;
        t->has_location = false;
        t->final_headers = false;
        t->code = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned v = 0;
            bool ok = true;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9')
                    ok = false;
                v = v * 10 + static_cast<unsigned>(line[i] - '0');
            }
            if (ok)
                t->code = static_cast<std::uint16_t>(v);
        }
        return len;
    }
    if (line.empty()) {
        if (t->code >= 200) {
            const bool followed =
                t->follow && t->code >= 300 && t->code < 400 && t->code != 304 && t->has_location;
            if (!followed) {
                t->final_headers = true;
                t->response.status = t->code;
            }
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return len;
    const std::string_view name = trim_ows(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "location"))
        t->has_location = true;
    if (t->header_bytes + line.size() <= kMaxHeaderBytes) {
        t->header_bytes += line.size();
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t nitems, void* arg) {
    auto* t = static_cast<Exchange*>(arg);
    const std::size_t len = size * nitems;
    if (!t->final_headers)
        return len;  // body of an interim response
    if (t->response.body.size() + len > t->max_body) {
        t->body_too_large = true;
        return 0;  // aborts the transfer
    }
    t->response.body.append(data, len);
    return len;
}

bool always_sensitive(std::string_view name) {
    return iequals(name, "authorization") || iequals(name, "proxy-authorization") ||
           iequals(name, "cookie") || iequals(name, "set-cookie");
}

// Diagnostic output of libcurl, at trace level, with every sensitive value removed. Payloads
// are never shown.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* arg) {
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            prefix = "*";
            break;
        case CURLINFO_HEADER_IN:
            prefix = "<";
            break;
        case CURLINFO_HEADER_OUT:
            prefix = ">";
            break;
        default:
            return 0;
    }
    auto* t = static_cast<Exchange*>(arg);
    std::string text(data, size);
    scrub(text, t->secrets);
    text = scrub_userinfo(std::move(text));
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        std::string shown(line);
        if (type != CURLINFO_TEXT) {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = trim_ows(line.substr(0, colon));
                const bool marked =
                    std::any_of(t->sensitive_names.begin(), t->sensitive_names.end(),
                                [&](const auto& n) { return iequals(n, name); });
                if (marked || always_sensitive(name))
                    shown = std::string(name) + ": Sensitive";
            }
        }
        LOG_TRACE(kTarget, "{} {}", prefix, shown);
    }
    return 0;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~Easy() {
        if (h)
            curl_easy_cleanup(h);
        if (mime)
            curl_mime_free(mime);
        if (headers)
            curl_slist_free_all(headers);
    }
};

Error transport_error(std::string_view prefix, const std::string& url, CURLcode rc,
                      const char* errbuf, const std::vector<std::string>& secrets) {
    Error e(fmt::format("{} ({}): {}", prefix, url, kind_text(rc)));
    std::string detail = errbuf;
    scrub(detail, secrets);
    detail = scrub_userinfo(std::move(detail));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    if (detail.empty())
        detail = curl_easy_strerror(rc);
    return Error(std::move(detail)).context(e.display());
}

Result<void> check_url(const std::string& url, const std::string& shown) {
    if (url.empty())
        return fail("invalid URL (): empty URL");
    if (url.find("://") == std::string::npos)
        return fail(fmt::format("invalid URL ({}): relative URL without a base", shown));
    CURLU* u = curl_url();
    if (!u)
        return fail("out of memory");
    std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail(fmt::format("invalid URL ({}): {}", shown, curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return fail(fmt::format("invalid URL ({}): no scheme", shown));
    const bool ok = iequals(scheme, "http") || iequals(scheme, "https");
    curl_free(scheme);
    if (!ok)
        return fail(fmt::format("invalid URL ({}): scheme is not http or https", shown));
    return {};
}

}  // namespace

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

Client::Client() {
    (void)global_init();  // a failure is reported by each request
}

Result<Client> Client::build(ClientOptions options) {
    if (auto ready = curl_ready(); !ready)
        return std::unexpected(std::move(ready.error()));
    if (options.timeout && options.timeout->count() <= 0)
        return fail("the request time-out must be positive");
    if (options.connect_timeout && options.connect_timeout->count() <= 0)
        return fail("the connect time-out must be positive");
    if (options.ca_file && ::access(options.ca_file->c_str(), R_OK) != 0)
        return fail(
            fmt::format("cannot read CA file {}: {}", options.ca_file->string(), os_text(errno)));
    if (options.max_body == 0)
        return fail("the body limit must be positive");
    return Client(std::move(options));
}

namespace detail {

class Transfer {
  public:
    Request request;  // the handle points into its body
    std::size_t max_body = 0;
    std::string shown_url;
    Exchange exchange;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string ca_file;
    std::string ca_dir;
    std::vector<std::unique_ptr<FileSource>> files;
    std::vector<std::unique_ptr<BytesSource>> blobs;
    Easy easy;  // last, so it goes first: it points into everything above
};

void TransferDeleter::operator()(Transfer* t) const noexcept {
    delete t;
}

CURL* easy_handle(Transfer& t) {
    return t.easy.h;
}

Result<void> ready() {
    return curl_ready();
}

Result<TransferPtr> prepare(const ClientOptions& options, Request request,
                            std::optional<std::chrono::milliseconds> time_left) {
    if (auto ready = curl_ready(); !ready)
        return std::unexpected(std::move(ready.error()));
    TransferPtr owned(new Transfer);
    Transfer& tr = *owned;
    tr.request = std::move(request);
    tr.max_body = options.max_body;
    const Request& req = tr.request;
    tr.shown_url = redact_url(req.url);
    if (auto ok = check_url(req.url, tr.shown_url); !ok)
        return std::unexpected(ok.error());

    Exchange& t = tr.exchange;
    t.max_body = options.max_body;
    t.follow = options.max_redirects != 0;
    for (const auto& h : req.headers) {
        if (!is_token(h.name))
            return fail(fmt::format("invalid header name `{}`", h.name));
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(fmt::format("invalid value for header `{}`", h.name));
        if (h.sensitive || always_sensitive(h.name)) {
            t.sensitive_names.push_back(h.name);
            t.secrets.push_back(h.value);
            // Also the credentials alone, without their scheme ("Bearer ").
            const auto sp = h.value.find(' ');
            if (sp != std::string::npos && sp + 1 < h.value.size())
                t.secrets.push_back(h.value.substr(sp + 1));
        }
    }
    // Longest first, so a shorter secret inside a longer one cannot leave a piece behind.
    std::sort(t.secrets.begin(), t.secrets.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });

    const auto timeout = time_left ? time_left : options.timeout;
    if (timeout && timeout->count() <= 0)
        return std::unexpected(transport_error("error sending request for url", tr.shown_url,
                                               CURLE_OPERATION_TIMEDOUT, "", t.secrets));

    Easy& easy = tr.easy;
    if (!easy.h)
        return fail("cannot create a transfer handle");
    CURL* h = easy.h;

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, tr.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Every request on a connection of its own, closed when it ends, as with one handle each.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (options.ca_file) {
        tr.ca_file = options.ca_file->string();
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
        tr.ca_file = env;
    }
    if (const char* env = std::getenv("SSL_CERT_DIR"); env && *env)
        tr.ca_dir = env;
    if (!tr.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, tr.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, tr.ca_file.c_str());
    }
    if (!tr.ca_dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, tr.ca_dir.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, tr.ca_dir.c_str());
    }
    if (timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    if (options.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout->count()));

    // A proxy's CONNECT answer must not pass for the final response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (platform::log::enabled(platform::log::Level::trace, kTarget)) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    for (const auto& hd : req.headers) {
        const std::string line =
            hd.value.empty() ? hd.name + ";" : fmt::format("{}: {}", hd.name, hd.value);
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    // Bodies go out at once; no round trip waiting for "100 Continue".
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    if (req.form) {
        easy.mime = curl_mime_init(h);
        for (const auto& part : req.form->parts()) {
            curl_mimepart* mp = curl_mime_addpart(easy.mime);
            curl_mime_name(mp, part.name.c_str());
            switch (part.kind) {
                case Form::Part::Kind::text:
                    curl_mime_data(mp, part.value.data(), part.value.size());
                    break;
                case Form::Part::Kind::file: {
                    auto src = std::make_unique<FileSource>();
                    src->fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
                    struct stat st {};
                    if (src->fd < 0 || ::fstat(src->fd, &st) != 0)
                        return fail(fmt::format("cannot read {} for form part `{}`: {}",
                                                part.path.string(), part.name, os_text(errno)));
                    if (!S_ISREG(st.st_mode))
                        return fail(fmt::format("cannot read {} for form part `{}`: not a file",
                                                part.path.string(), part.name));
                    src->size = st.st_size;
                    curl_mime_data_cb(mp, src->size, file_read, file_seek, nullptr, src.get());
                    tr.files.push_back(std::move(src));
                    break;
                }
                case Form::Part::Kind::bytes: {
                    auto src = std::make_unique<BytesSource>();
                    src->data = part.data;
                    curl_mime_data_cb(mp, static_cast<curl_off_t>(src->data.size()), bytes_read,
                                      bytes_seek, nullptr, src.get());
                    tr.blobs.push_back(std::move(src));
                    break;
                }
            }
            if (part.filename)
                curl_mime_filename(mp, part.filename->c_str());
            if (!part.content_type.empty())
                curl_mime_type(mp, part.content_type.c_str());
        }
    }

    const std::string* body = req.body ? &*req.body : nullptr;
    static const std::string kEmpty;
    auto set_body = [&] {
        if (easy.mime) {
            curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
        } else {
            const std::string& b = body ? *body : kEmpty;
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
        }
    };
    switch (req.method) {
        case Method::get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::post:
            set_body();
            break;
        case Method::put:
        case Method::patch:
        case Method::delete_: {
            const char* name = req.method == Method::put     ? "PUT"
                               : req.method == Method::patch ? "PATCH"
                                                             : "DELETE";
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, name);
            if (body || easy.mime)
                set_body();
            break;
        }
    }
    return owned;
}

Result<Response> finish(Transfer& tr, CURLcode rc) {
    CURL* h = tr.easy.h;
    Exchange& t = tr.exchange;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        t.response.url = redact_url(effective);
    if (rc == CURLE_OK) {
        if (!t.final_headers) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            t.response.status = static_cast<std::uint16_t>(code);
        }
        return std::move(t.response);
    }
    if (t.final_headers) {
        if (t.body_too_large) {
            t.response.body_error = Error(fmt::format(
                "response body from url ({}) is larger than {} bytes", tr.shown_url, tr.max_body));
        } else {
            t.response.body_error = transport_error("error reading response body from url",
                                                    tr.shown_url, rc, tr.errbuf, t.secrets);
        }
        return std::move(t.response);
    }
    return std::unexpected(
        transport_error("error sending request for url", tr.shown_url, rc, tr.errbuf, t.secrets));
}

}  // namespace detail

Result<Response> Client::perform(const Request& request) const {
    return detail::perform_on_own_engine(*this, request);
}

}  // namespace platform::http
