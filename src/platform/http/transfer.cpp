#include "platform/http/transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/fd.hpp"
#include "platform/http/text.hpp"
#include "platform/log.hpp"

namespace platform::http::detail {

namespace {

constexpr std::string_view kTarget = "platform::http";
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Curl's upload buffer for a request whose file parts are large (a recording's chunk); held
// while that request is sent. Smaller ones (snapshots, short chunks) keep curl's 64 KiB: a
// buffer this size is mapped, faulted in page by page and unmapped again for every request (it
// is past the agent's mmap threshold), which up to a few MiB costs more than its fewer reads and
// sends save.
constexpr long kFileUploadBuffer = 256 * 1024;
constexpr curl_off_t kLargeFileParts = 4 * 1024 * 1024;

// Once per process; the result is kept so that every request can report a failed start.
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
    platform::Fd fd;
    curl_off_t size = 0;
    curl_off_t offset = 0;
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
        const ssize_t n = ::pread(src->fd.get(), buf, want, src->offset);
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
    bool over_budget = false;  // the engine's bound on bodies in flight was reached
    BodyBudget* budget = nullptr;
    std::size_t held = 0;  // bytes of body taken from the budget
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
    // Only what the caller accepts is kept, and the transfer ends there: a peer that sends
    // more (or without end) costs no more than the limit, and no more time.
    const std::size_t take = std::min(len, t->max_body - t->response.body.size());
    if (take != 0 && t->budget && !t->budget->take(take)) {
        t->over_budget = true;
        return 0;  // aborts the transfer
    }
    t->held += take;
    t->response.body.append(data, take);
    if (take < len) {
        t->body_too_large = true;
        return 0;
    }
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
    curl_slist* resolve = nullptr;
    curl_mime* mime = nullptr;
    ~Easy() {
        if (h)
            curl_easy_cleanup(h);
        if (mime)
            curl_mime_free(mime);
        if (headers)
            curl_slist_free_all(headers);
        if (resolve)
            curl_slist_free_all(resolve);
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

// Adds a line to a curl string list; false when out of memory.
bool append(curl_slist*& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown)
        return false;
    list = grown;
    return true;
}

// "host:port:address" as CURLOPT_RESOLVE takes it, an IPv6 address in brackets. The leading
// "+" lets the entry age out of the engine's name cache like one curl looked up itself.
std::string resolve_entry(const Pin& pin) {
    const bool v6 = pin.address.find(':') != std::string::npos;
    return fmt::format("+{}:{}:{}{}{}", pin.host, pin.port, v6 ? "[" : "", pin.address,
                       v6 ? "]" : "");
}

}  // namespace

bool BodyBudget::take(std::size_t n) {
    std::size_t held = held_.load();
    do {
        if (n > limit_ || held > limit_ - n)
            return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
}

void BodyBudget::give(std::size_t n) {
    held_.fetch_sub(n);
}

class Transfer {
  public:
    ~Transfer() {
        if (exchange.budget)
            exchange.budget->give(exchange.held);
    }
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

const std::string& shown_url(const Transfer& t) {
    return t.shown_url;
}

Result<void> ready() {
    return curl_ready();
}

Result<TransferPtr> prepare(const ClientOptions& options, Request request,
                            std::optional<std::chrono::milliseconds> time_left,
                            BodyBudget* budget) {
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
    t.budget = budget;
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
        return std::unexpected(timed_out(tr));

    Easy& easy = tr.easy;
    if (!easy.h)
        return fail("cannot create a transfer handle");
    Setup set(easy.h);

    set.set(CURLOPT_URL, req.url.c_str());
    set.set(CURLOPT_ERRORBUFFER, tr.errbuf);
    set.set(CURLOPT_NOSIGNAL, 1L);
    set.set(CURLOPT_PROTOCOLS_STR, "http,https");
    set.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set.set(CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    set.set(CURLOPT_MAXREDIRS, options.max_redirects);
    set.set(CURLOPT_SSL_VERIFYPEER, 1L);
    set.set(CURLOPT_SSL_VERIFYHOST, 2L);
    set.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options.own_connection) {
        set.set(CURLOPT_FRESH_CONNECT, 1L);
        set.set(CURLOPT_FORBID_REUSE, 1L);
    }
    if (options.ca_file) {
        tr.ca_file = options.ca_file->string();
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
        tr.ca_file = env;
    }
    if (const char* env = std::getenv("SSL_CERT_DIR"); env && *env)
        tr.ca_dir = env;
    if (!tr.ca_file.empty()) {
        set.set(CURLOPT_CAINFO, tr.ca_file.c_str());
        set.set(CURLOPT_PROXY_CAINFO, tr.ca_file.c_str());
    }
    if (!tr.ca_dir.empty()) {
        set.set(CURLOPT_CAPATH, tr.ca_dir.c_str());
        set.set(CURLOPT_PROXY_CAPATH, tr.ca_dir.c_str());
    }
    if (timeout)
        set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    if (options.connect_timeout)
        set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));

    // A proxy's CONNECT answer must not pass for the final response.
    set.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set.set(CURLOPT_HEADERFUNCTION, on_header);
    set.set(CURLOPT_HEADERDATA, &t);
    set.set(CURLOPT_WRITEFUNCTION, on_body);
    set.set(CURLOPT_WRITEDATA, &t);
    if (platform::log::enabled(platform::log::Level::trace, kTarget)) {
        set.set(CURLOPT_DEBUGFUNCTION, on_debug);
        set.set(CURLOPT_DEBUGDATA, &t);
        set.set(CURLOPT_VERBOSE, 1L);
    }

    for (const auto& hd : req.headers) {
        const std::string line =
            hd.value.empty() ? hd.name + ";" : fmt::format("{}: {}", hd.name, hd.value);
        if (!append(easy.headers, line))
            set.check(CURLE_OUT_OF_MEMORY, "header list");
    }
    // Bodies go out at once; no round trip waiting for "100 Continue".
    if (!append(easy.headers, "Expect:"))
        set.check(CURLE_OUT_OF_MEMORY, "header list");
    set.set(CURLOPT_HTTPHEADER, easy.headers);
    for (const auto& pin : req.pins) {
        if (!append(easy.resolve, resolve_entry(pin)))
            set.check(CURLE_OUT_OF_MEMORY, "address list");
    }
    if (easy.resolve)
        set.set(CURLOPT_RESOLVE, easy.resolve);

    curl_off_t file_bytes = 0;
    if (req.form) {
        easy.mime = curl_mime_init(easy.h);
        if (!easy.mime)
            return fail("cannot create a multipart body");
        for (const auto& part : req.form->parts()) {
            curl_mimepart* mp = curl_mime_addpart(easy.mime);
            if (!mp)
                return fail("cannot create a multipart body");
            set.check(curl_mime_name(mp, part.name.c_str()), "form part name");
            switch (part.kind) {
                case Form::Part::Kind::text:
                    set.check(curl_mime_data(mp, part.value.data(), part.value.size()),
                              "form part");
                    break;
                case Form::Part::Kind::file: {
                    auto src = std::make_unique<FileSource>();
                    src->fd = platform::Fd(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
                    struct stat st {};
                    if (!src->fd.valid() || ::fstat(src->fd.get(), &st) != 0) {
                        const int err = errno;
                        return fail(fmt::format("cannot read {} for form part `{}`: {}",
                                                part.path.string(), part.name, os_error_text(err)));
                    }
                    if (!S_ISREG(st.st_mode))
                        return fail(fmt::format("cannot read {} for form part `{}`: not a file",
                                                part.path.string(), part.name));
                    src->size = st.st_size;
                    set.check(
                        curl_mime_data_cb(mp, src->size, file_read, file_seek, nullptr, src.get()),
                        "form part");
                    file_bytes += src->size;
                    tr.files.push_back(std::move(src));
                    break;
                }
                case Form::Part::Kind::bytes: {
                    auto src = std::make_unique<BytesSource>();
                    src->data = part.data;
                    set.check(curl_mime_data_cb(mp, static_cast<curl_off_t>(src->data.size()),
                                                bytes_read, bytes_seek, nullptr, src.get()),
                              "form part");
                    tr.blobs.push_back(std::move(src));
                    break;
                }
            }
            if (part.filename)
                set.check(curl_mime_filename(mp, part.filename->c_str()), "form part file name");
            if (!part.content_type.empty())
                set.check(curl_mime_type(mp, part.content_type.c_str()), "form part type");
        }
    }
    // Large files go out in fewer, larger reads and sends.
    if (file_bytes > kLargeFileParts)
        set.set(CURLOPT_UPLOAD_BUFFERSIZE, kFileUploadBuffer);

    const std::string* body = req.body ? &*req.body : nullptr;
    static const std::string kEmpty;
    auto set_body = [&] {
        if (easy.mime) {
            set.set(CURLOPT_MIMEPOST, easy.mime);
        } else {
            const std::string& b = body ? *body : kEmpty;
            set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            set.set(CURLOPT_POSTFIELDS, b.data());
        }
    };
    switch (req.method) {
        case Method::get:
            set.set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::head:
            set.set(CURLOPT_NOBODY, 1L);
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
            set.set(CURLOPT_CUSTOMREQUEST, name);
            if (body || easy.mime)
                set_body();
            break;
        }
    }
    if (auto ok = set.result(tr.shown_url); !ok)
        return std::unexpected(std::move(ok.error()));
    return owned;
}

Result<void> Setup::result(const std::string& shown_url) const {
    if (rc_ == CURLE_OK)
        return {};
    return fail(fmt::format("cannot set up the request for url ({}): {}: {}", shown_url, what_,
                            curl_easy_strerror(rc_)));
}

void Setup::failed(CURLoption option) {
    const curl_easyoption* o = curl_easy_option_by_id(option);
    what_ = o ? o->name : fmt::format("option {}", static_cast<int>(option));
}

std::optional<NameToLookUp> name_to_look_up(const Transfer& t) {
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const char* v = std::getenv(proxy); v && *v)
            return std::nullopt;
    }
    CURLU* u = curl_url();
    if (!u)
        return std::nullopt;
    std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
    if (curl_url_set(u, CURLUPART_URL, t.request.url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return std::nullopt;
    std::unique_ptr<char, void (*)(void*)> host_guard(host, curl_free);
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port)
        return std::nullopt;
    std::unique_ptr<char, void (*)(void*)> port_guard(port, curl_free);
    NameToLookUp name{host, static_cast<std::uint16_t>(std::atoi(port))};
    unsigned char scratch[sizeof(in6_addr)];
    if (name.host.starts_with('[') || ::inet_pton(AF_INET, host, scratch) == 1)
        return std::nullopt;
    for (const auto& pin : t.request.pins) {
        if (iequals(pin.host, name.host) && pin.port == name.port)
            return std::nullopt;
    }
    return name;
}

Result<void> resolved(Transfer& t, const NameToLookUp& name,
                      const std::vector<std::string>& addresses,
                      std::optional<std::chrono::milliseconds> time_left) {
    if (addresses.empty()) {
        return std::unexpected(transport_error(
            "error sending request for url", t.shown_url, CURLE_COULDNT_RESOLVE_HOST,
            fmt::format("Could not resolve host: {}", name.host).c_str(), t.exchange.secrets));
    }
    if (time_left && time_left->count() <= 0)
        return std::unexpected(timed_out(t));
    std::string entry = fmt::format("+{}:{}:", name.host, name.port);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += fmt::format("{}{}{}{}", i ? "," : "", v6 ? "[" : "", addresses[i], v6 ? "]" : "");
    }
    Setup set(t.easy.h);
    if (!append(t.easy.resolve, entry))
        set.check(CURLE_OUT_OF_MEMORY, "address list");
    set.set(CURLOPT_RESOLVE, t.easy.resolve);
    if (time_left)
        set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
    return set.result(t.shown_url);
}

Error timed_out(const Transfer& tr) {
    return transport_error("error sending request for url", tr.shown_url, CURLE_OPERATION_TIMEDOUT,
                           "", tr.exchange.secrets);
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
            t.response.body_cut = true;
            t.response.body_error = Error(fmt::format(
                "response body from url ({}) is larger than {} bytes", tr.shown_url, tr.max_body));
        } else if (t.over_budget) {
            t.response.body_error = Error(fmt::format(
                "response body from url ({}) not read: the responses in flight hold their limit "
                "of {} bytes",
                tr.shown_url, t.budget->limit()));
        } else {
            t.response.body_error = transport_error("error reading response body from url",
                                                    tr.shown_url, rc, tr.errbuf, t.secrets);
        }
        return std::move(t.response);
    }
    return std::unexpected(
        transport_error("error sending request for url", tr.shown_url, rc, tr.errbuf, t.secrets));
}

}  // namespace platform::http::detail
