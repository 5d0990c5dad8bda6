#include "platform/http/async.hpp"
#include "platform/http/client.hpp"
#include "platform/http/resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace http = platform::http;
using Json = nlohmann::json;
using test_support::Backend;
using test_support::TempDir;

// One request on a runtime of its own, sent as the agent sends it (on the runtime's engine).
platform::Result<http::Response> perform(http::Client client, http::Request request) {
    return test_support::run(http::send(std::move(client), std::move(request)));
}

http::Client client_with(http::ClientOptions o) {
    auto c = http::Client::build(std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : http::Client();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Loopback traffic must never go through a proxy of the environment the tests run in.
class HttpClient : public ::testing::Test {
  protected:
    ScopedEnv no_http_proxy_{"http_proxy", nullptr};
    ScopedEnv no_https_proxy_{"https_proxy", nullptr};
    ScopedEnv no_https_proxy_upper_{"HTTPS_PROXY", nullptr};
    ScopedEnv no_all_proxy_{"all_proxy", nullptr};
    ScopedEnv no_all_proxy_upper_{"ALL_PROXY", nullptr};
};

TEST_F(HttpClient, PostsJsonWithBearerAndReturnsStatusAndBody) {
    Backend backend;
    backend.set_script({{"routes",
                         {{"POST /fleet-devices/event/token",
                           Json::array({{{"status", 401}, {"body", "token refused"}},
                                        {{"status", 200}, {"json", {{"device_id", "d-1"}}}}})}}}});
    http::Client client = client_with({.timeout = std::chrono::seconds(15)});
    auto request = http::Request::post(backend.url("/fleet-devices/event/token"));
    request.bearer("tok-123").json(R"({"agent_version":"0.17.3"})");

    auto first = perform(client, request);
    ASSERT_TRUE(first) << first.error().alternate();
    EXPECT_EQ(first->status, 401);
    EXPECT_FALSE(first->success());
    EXPECT_EQ(first->status_text(), "401 Unauthorized");
    EXPECT_EQ(first->text().value(), "token refused");
    EXPECT_EQ(first->header("content-type"), "text/plain; charset=utf-8");

    auto second = perform(client, request);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(second->success());
    EXPECT_EQ(Json::parse(second->body), Json({{"device_id", "d-1"}}));

    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/fleet-devices/event/token");
        EXPECT_EQ(Backend::header(r, "Authorization"), "Bearer tok-123");
        EXPECT_EQ(Backend::header(r, "Content-Type"), "application/json");
        EXPECT_EQ(Backend::header(r, "Expect"), std::nullopt);
        EXPECT_EQ(r["body"], R"({"agent_version":"0.17.3"})");
        EXPECT_FALSE(r["tls"].get<bool>());
    }
}

TEST_F(HttpClient, StatusWithoutBodyAndGetWithoutBody) {
    Backend backend({.script = {{"routes",
                                 {{"/empty", {{"status", 204}}},
                                  {"/odd", {{"status", 599}, {"body", "x"}}}}}}});
    http::Client client;
    auto empty = perform(client, http::Request::post(backend.url("/empty")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_TRUE(empty->success());
    EXPECT_EQ(empty->text().value(), "");

    auto odd = perform(client, http::Request::get(backend.url("/odd?a=1")));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status_text(), "599 <unknown status code>");
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["body_size"], 0);
    EXPECT_EQ(reqs[1]["method"], "GET");
    EXPECT_EQ(reqs[1]["query"], "a=1");
}

TEST_F(HttpClient, HttpsVerifiesAgainstTheTestCa) {
    TempDir dir("qelvor-ca");
    const auto ca = test_support::make_test_ca(dir.path());
    const auto other = test_support::make_test_ca(dir / "other");
    Backend backend({.tls = ca, .script = {{"default", {{"status", 200}, {"body", "secure"}}}}});
    const std::string url = backend.url("/x");
    ASSERT_TRUE(url.starts_with("https://localhost:"));

    auto via_option = perform(client_with({.ca_file = ca.ca_cert}), http::Request::get(url));
    ASSERT_TRUE(via_option) << via_option.error().alternate();
    EXPECT_EQ(via_option->body, "secure");
    {
        ScopedEnv env("SSL_CERT_FILE", ca.ca_cert.c_str());
        auto via_env = perform(http::Client(), http::Request::get(url));
        ASSERT_TRUE(via_env) << via_env.error().alternate();
        EXPECT_EQ(via_env->status, 200);
    }
    {
        // A certificate from another CA is refused, whatever the client was asked to do.
        ScopedEnv env("SSL_CERT_FILE", other.ca_cert.c_str());
        auto refused = perform(http::Client(), http::Request::get(url));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "error sending request for url (" + url +
                                                 "): TLS certificate verification failed");
        EXPECT_GE(refused.error().chain().size(), 2u);
    }
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0]["tls"].get<bool>());
}

// A pinned request goes to the pinned address, never to what the name resolves to, and keeps
// the name for the certificate check and the Host header.
TEST_F(HttpClient, PinnedAddressKeepsTheName) {
    TempDir dir("qelvor-ca");
    const auto ca = test_support::make_test_ca(dir.path(), {"camera.invalid", "localhost"});
    Backend backend({.tls = ca, .script = {{"default", {{"status", 200}, {"body", "pinned"}}}}});
    const std::string port = std::to_string(backend.port());
    const http::Client client = client_with({.ca_file = ca.ca_cert});
    struct Case {
        std::string host;
        std::optional<std::string> address;
        std::string failure;  // empty: answered
    } cases[] = {
        {"camera.invalid", "127.0.0.1", ""},
        {"camera.invalid", std::nullopt, "could not resolve host"},
        {"localhost", "127.0.0.9", "connection failed"},
    };
    for (const auto& c : cases) {
        const std::string url = "https://" + c.host + ":" + port + "/x";
        auto request = http::Request::get(url);
        if (c.address)
            request.pin(c.host, backend.port(), *c.address);
        auto res = perform(client, request);
        if (c.failure.empty()) {
            ASSERT_TRUE(res) << url << ": " << res.error().alternate();
            EXPECT_EQ(res->body, "pinned");
        } else {
            ASSERT_FALSE(res) << url;
            EXPECT_EQ(res.error().display(),
                      "error sending request for url (" + url + "): " + c.failure);
        }
    }
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    bool named = false;
    for (const auto& h : reqs[0]["headers"])
        named |= h[0] == "Host" && h[1] == "camera.invalid:" + port;
    EXPECT_TRUE(named) << reqs[0].dump();
}

TEST_F(HttpClient, TotalTimeOutCoversWaitingAndTheBody) {
    Backend backend(
        {.script = {{"routes",
                     {{"/slow", {{"status", 200}, {"delay", 10}, {"body", "late"}}},
                      {"/slow-body", {{"status", 200}, {"body_delay", 10}, {"body", "late"}}}}}}});
    http::Client client = client_with({.timeout = std::chrono::milliseconds(1500)});

    auto start = std::chrono::steady_clock::now();
    auto slow = perform(client, http::Request::post(backend.url("/slow")));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(),
              "error sending request for url (" + backend.url("/slow") + "): operation timed out");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(9000));

    // Headers came in time, the body did not: the status is known, the body is not readable.
    // The headers get a few seconds, the body would take ten.
    http::Client patient = client_with({.timeout = std::chrono::seconds(4)});
    auto slow_body = perform(patient, http::Request::get(backend.url("/slow-body")));
    ASSERT_TRUE(slow_body);
    EXPECT_EQ(slow_body->status, 200);
    ASSERT_FALSE(slow_body->text());
    EXPECT_EQ(slow_body->text().error().display(), "error reading response body from url (" +
                                                       backend.url("/slow-body") +
                                                       "): operation timed out");
}

TEST_F(HttpClient, UnreadableOrOversizedBodyKeepsTheStatus) {
    Backend backend(
        {.script = {
             {"routes",
              {{"/cut", {{"status", 500}, {"body", std::string(100, 'b')}, {"truncate", 10}}},
               {"/big", {{"status", 200}, {"body", std::string(5000, 'z')}}}}}}});
    auto cut = perform(http::Client(), http::Request::get(backend.url("/cut")));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 500);
    EXPECT_FALSE(cut->text());
    EXPECT_EQ(cut->text().value_or(""), "");

    auto big = perform(client_with({.max_body = 1000}), http::Request::get(backend.url("/big")));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    ASSERT_FALSE(big->text());
    EXPECT_EQ(big->text().error().display(),
              "response body from url (" + backend.url("/big") + ") is larger than 1000 bytes");
    EXPECT_EQ(big->body, std::string(1000, 'z'));
    auto fits = perform(client_with({.max_body = 5000}), http::Request::get(backend.url("/big")));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->text().value().size(), 5000u);
}

TEST_F(HttpClient, SensitiveHeadersNeverReachDiagnostics) {
    Backend backend({.script = {{"routes",
                                 {{"/r", {{"status", 302}, {"headers", {{"Location", "/t"}}}}},
                                  {"/t", {{"status", 200}, {"body", "ok"}}}}}}});
    test_support::LogCapture capture("platform::http=trace");
    const std::string token = "s3cr3t-device-token-value";
    auto request = http::Request::post(backend.url("/r"));
    request.bearer(token).header("X-Api-Key", "k3y-material", true).json("{}");
    auto res = perform(http::Client(), request);
    // The error path must not leak either.
    auto failed =
        perform(http::Client(), http::Request::post("http://127.0.0.1:1/x").bearer(token));
    const auto lines = capture.all();

    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().alternate().find(token), std::string::npos);

    ASSERT_FALSE(lines.empty());
    bool saw_redacted = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("k3y-material"), std::string::npos) << line;
        EXPECT_NE(line.find("platform::http]"), std::string::npos) << line;
        if (line.find("Authorization: Sensitive") != std::string::npos)
            saw_redacted = true;
    }
    EXPECT_TRUE(saw_redacted);
}

TEST_F(HttpClient, RedirectsFollowedOnlyToHttpOrHttps) {
    Backend other({.script = {{"default", {{"status", 200}, {"body", "there"}}}}});
    Backend backend(
        {.script = {
             {"routes",
              {{"/here", {{"status", 301}, {"headers", {{"Location", "/final"}}}}},
               {"/final", {{"status", 200}, {"body", "arrived"}}},
               {"/to-file", {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}},
               {"/to-ftp",
                {{"status", 307}, {"headers", {{"Location", "ftp://127.0.0.1:{port}/x"}}}}},
               {"/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}},
               {"/away",
                {{"status", 307}, {"headers", {{"Location", other.url("/elsewhere")}}}}}}}}});
    http::Client client;
    auto followed = perform(client, http::Request::get(backend.url("/here")));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->url, backend.url("/final"));

    for (const char* path : {"/to-file", "/to-ftp"}) {
        auto refused = perform(client, http::Request::get(backend.url(path)));
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().display(), "error sending request for url (" + backend.url(path) +
                                                 "): URL scheme is not allowed");
    }
    auto loop = perform(client, http::Request::get(backend.url("/loop")));
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().display().find("too many redirects"), std::string::npos);
    EXPECT_EQ(backend.requests().size(), 2u + 1u + 1u + 11u);  // the loop: first try + 10

    // To another origin the bearer credential is not sent along.
    auto away = perform(client, http::Request::post(backend.url("/away")).bearer("tok").json("{}"));
    ASSERT_TRUE(away);
    EXPECT_EQ(away->body, "there");
    const auto there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0]["method"], "POST");
    EXPECT_EQ(there[0]["body"], "{}");
    EXPECT_EQ(Backend::header(there[0], "Authorization"), std::nullopt);
}

TEST_F(HttpClient, MultipartStreamsFilePartsFromDisk) {
    Backend backend({.script = {{"default", {{"status", 201}}}}});
    TempDir dir("qelvor-form");
    const auto media = dir / "snap-1.jpg";
    // More than the engine sends in one turn (16 buffers of 256 KiB), so that it goes on later.
    std::string content(9 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& c : content)
        c = static_cast<char>(rng());
    std::ofstream(media, std::ios::binary) << content;

    http::Form form;
    form.text("snapshot_uuid", "u-1").text("device_id", "dev").text("error", "");
    ASSERT_TRUE(form.file("file", media, "image/jpeg"));
    ASSERT_TRUE(form.bytes("depth_file", platform::Bytes::copy_from(std::string_view("PNGDATA")),
                           "depth.png", "image/png"));
    form.text("duration_seconds", "600");
    auto res = perform(http::Client(),
                       http::Request::post(backend.url("/up")).bearer("t").multipart(form));
    ASSERT_TRUE(res) << res.error().alternate();
    EXPECT_EQ(res->status, 201);

    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(
        Backend::header(reqs[0], "Content-Type")->starts_with("multipart/form-data; boundary="));
    const auto& parts = reqs[0]["parts"];
    ASSERT_EQ(parts.size(), 6u);
    const std::vector<std::string> names{"snapshot_uuid", "device_id",  "error",
                                         "file",          "depth_file", "duration_seconds"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(parts[i]["name"], names[i]);
    EXPECT_EQ(parts[0]["value"], "u-1");
    EXPECT_TRUE(parts[0]["filename"].is_null());
    EXPECT_TRUE(parts[0]["content_type"].is_null());
    EXPECT_EQ(parts[2]["value"], "");
    EXPECT_EQ(parts[3]["filename"], "snap-1.jpg");
    EXPECT_EQ(parts[3]["content_type"], "image/jpeg");
    EXPECT_EQ(parts[3]["size"], content.size());
    EXPECT_EQ(parts[4]["filename"], "depth.png");
    EXPECT_EQ(parts[4]["content_type"], "image/png");
    EXPECT_EQ(parts[4]["value"], "PNGDATA");
    EXPECT_EQ(parts[5]["value"], "600");

    // The same bytes arrived: compare against a second upload of the file under a known name.
    http::Form again;
    ASSERT_TRUE(again.file("file", media, "video/mp4", "capture"));
    ASSERT_TRUE(again.bytes("copy", platform::Bytes::copy_from(std::string_view(content)), "c",
                            "application/octet-stream"));
    ASSERT_TRUE(perform(http::Client(), http::Request::post(backend.url("/up")).multipart(again)));
    const auto second = backend.requests().at(1)["parts"];
    EXPECT_EQ(second[0]["filename"], "capture");
    EXPECT_EQ(second[0]["sha256"], second[1]["sha256"]);
    EXPECT_EQ(second[0]["sha256"], parts[3]["sha256"]);
}

TEST_F(HttpClient, FormAndRequestErrorsComeBeforeAnythingIsSent) {
    Backend backend;
    TempDir dir("qelvor-form");
    http::Form bad;
    EXPECT_FALSE(bad.file("file", dir / "x", "not a type"));
    EXPECT_FALSE(bad.bytes("b", {}, "f", "image/"));
    EXPECT_TRUE(http::valid_media_type("multipart/form-data; boundary=abc"));
    EXPECT_TRUE(http::valid_media_type("text/plain; charset=\"utf-8\""));
    EXPECT_FALSE(http::valid_media_type("text/pl ain"));

    http::Form missing;
    ASSERT_TRUE(missing.file("file", dir / "nope.jpg", "image/jpeg"));
    auto res = perform(http::Client(), http::Request::post(backend.url("/up")).multipart(missing));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().display().find("nope.jpg"), std::string::npos);

    auto injected = perform(
        http::Client(), http::Request::get(backend.url("/x")).header("X-A", "v\r\nX-Injected: 1"));
    EXPECT_FALSE(injected);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HttpClient, InvalidUrlsAndUnreachableHostsNameTheUrlWithoutUserinfo) {
    struct Case {
        std::string url;
        std::string display;
    };
    const Case cases[] = {
        {"", "invalid URL (): empty URL"},
        {"/fleet-devices/event/token",
         "invalid URL (/fleet-devices/event/token): relative URL without a base"},
        {"http://", "invalid URL (http://): "},
        {"ftp://127.0.0.1/x", "invalid URL (ftp://127.0.0.1/x): scheme is not http or https"},
        {"http://user:pa55word@127.0.0.1:1/x",
         "error sending request for url (http://127.0.0.1:1/x): connection failed"},
    };
    for (const auto& c : cases) {
        auto res = perform(http::Client(), http::Request::post(c.url));
        ASSERT_FALSE(res) << c.url;
        EXPECT_TRUE(res.error().display().starts_with(c.display)) << res.error().display();
        EXPECT_EQ(res.error().alternate().find("pa55word"), std::string::npos);
    }
    EXPECT_EQ(http::redact_url("https://u:p@host:8/a@b?c=@d"), "https://host:8/a@b?c=@d");
    EXPECT_EQ(http::redact_url("https://host/x"), "https://host/x");
}

TEST_F(HttpClient, BuildRefusesSettingsThatCannotWork) {
    EXPECT_FALSE(http::Client::build({.timeout = std::chrono::milliseconds(0)}));
    EXPECT_FALSE(http::Client::build({.ca_file = "/nonexistent/ca.pem"}));
    auto ok = http::Client::build({.timeout = std::chrono::seconds(15)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->options().timeout, std::chrono::seconds(15));
    EXPECT_EQ(ok->options().max_body, http::kDefaultMaxBody);
}

TEST_F(HttpClient, ProxyFromTheEnvironment) {
    Backend proxy({.script = {{"default", {{"status", 200}, {"body", "via proxy"}}}}});
    ScopedEnv env("http_proxy", proxy.base_url().c_str());
    ScopedEnv no("no_proxy", nullptr);
    ScopedEnv no_upper("NO_PROXY", nullptr);
    auto res = perform(http::Client(), http::Request::get("http://backend.invalid/fleet"));
    ASSERT_TRUE(res) << res.error().alternate();
    EXPECT_EQ(res->body, "via proxy");
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], "http://backend.invalid/fleet");
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/async.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/own_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SendResult = platform::Result<http::Response>;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits in real time until `cond` holds; false after `limit`.
template <typename F>
asio::awaitable<bool> until(F cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end)
            co_return false;
        co_await pause(20ms);
    }
    co_return true;
}

// Keeps every thread of the blocking pool busy, each for at most `bound` (code that still
// needs the pool then finishes late instead of never).
class PoolHold {
  public:
    explicit PoolHold(std::chrono::milliseconds bound) : threads_(rt::blocking_pool_threads()) {
        for (std::size_t i = 0; i < threads_; ++i) {
            rt::blocking_pool().post([this, bound](rt::ThreadPool::Place) {
                std::unique_lock lock(mutex_);
                ++held_;
                cv_.notify_all();
                cv_.wait_for(lock, bound, [this] { return released_; });
                --held_;
                ++left_;
                cv_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20s, [this] { return held_ == threads_; });
    }
    ~PoolHold() {
        std::unique_lock lock(mutex_);
        released_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return left_ == threads_; });
    }
    // Every pool thread is still held by us.
    bool all_held() {
        std::lock_guard lock(mutex_);
        return held_ == threads_;
    }

  private:
    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t held_ = 0;
    std::size_t left_ = 0;
    bool released_ = false;
};

// A peer that takes one connection and its request and does not answer; tells when the client
// closed the connection. It gives up after 10 s.
class SilentPeer {
  public:
    SilentPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/never"; }
    bool accepted() const { return accepted_; }
    bool closed_by_client() const { return closed_; }

  private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_)
            return;
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        accepted_ = true;
        char buf[4096];
        pollfd c{conn, POLLIN, 0};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && std::chrono::steady_clock::now() < give_up) {
            if (::poll(&c, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                break;
            }
        }
        ::close(conn);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

TEST_F(HttpClient, SendFromATaskOfTheRuntime) {
    Backend backend({.script = {{"default", {{"status", 200}, {"body", "pooled"}}}}});
    rt::Runtime runtime;
    const std::string url = backend.url("/p");
    auto res = runtime.block_on([](std::string u) -> asio::awaitable<SendResult> {
        http::Request request = http::Request::get(std::move(u));
        co_return co_await http::send(http::Client(), std::move(request));
    }(url));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pooled");
}

// A request holds no pool thread and waits for none: with every thread of the blocking pool
// taken by other jobs, a quick request is answered at once and a slow one times out when its
// total time-out, counted from the call, has passed.
TEST_F(HttpClient, TotalTimeOutCountsFromTheCallWhileTheBlockingPoolIsHeld) {
    Backend backend({.script = {{"routes",
                                 {{"/slow", {{"status", 200}, {"delay", 10}, {"body", "late"}}},
                                  {"/quick", {{"status", 200}, {"body", "fast"}}}}}}});
    const std::string quick_url = backend.url("/quick");
    const std::string slow_url = backend.url("/slow");
    PoolHold hold(12s);
    ASSERT_TRUE(hold.all_held());
    rt::Runtime runtime;
    struct Outcome {
        SendResult quick;
        Clock::duration quick_took{};
        SendResult slow;
        Clock::duration slow_took{};
    };
    auto body = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto start = Clock::now();
        http::Request quick = http::Request::get(quick_url);
        out.quick = co_await http::send(client_with({.timeout = 15s}), std::move(quick));
        out.quick_took = Clock::now() - start;
        start = Clock::now();
        http::Request slow = http::Request::post(slow_url);
        out.slow = co_await http::send(client_with({.timeout = 1500ms}), std::move(slow));
        out.slow_took = Clock::now() - start;
        co_return out;
    };
    const Outcome out = runtime.block_on(body());
    EXPECT_TRUE(hold.all_held());

    ASSERT_TRUE(out.quick) << out.quick.error().alternate();
    EXPECT_EQ(out.quick->body, "fast");
    EXPECT_LT(out.quick_took, 6s);
    ASSERT_FALSE(out.slow);
    EXPECT_EQ(out.slow.error().display(),
              "error sending request for url (" + slow_url + "): operation timed out");
    EXPECT_GE(out.slow_took, 1400ms);
    EXPECT_LT(out.slow_took, 7s);
}

// More slow requests than the blocking pool has threads are all at the peer at once, and the
// pool stays free for its own jobs meanwhile.
TEST_F(HttpClient, SlowRequestsAreAllInFlightAtOnceAndHoldNoThread) {
    constexpr int kRequests = 50;
    constexpr auto kDelay = 5s;
    Backend backend({.script = {{"default", {{"status", 201}, {"delay", 5}, {"body", "late"}}}}});
    const std::string url = backend.url("/upload");
    ASSERT_GT(kRequests, static_cast<int>(rt::blocking_pool_threads()));
    rt::Runtime runtime;
    std::atomic<int> done{0};
    std::atomic<int> answered{0};
    int done_when_all_arrived = -1;
    bool all_arrived = false;
    Clock::duration pool_job_took{};
    const auto start = Clock::now();
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < kRequests; ++i) {
            auto one = [&, i]() -> asio::awaitable<void> {
                http::Request request = http::Request::post(url);
                request.json(fmt::format(R"({{"n":{}}})", i));
                auto res = co_await http::send(client_with({.timeout = 60s}), std::move(request));
                if (res && res->status == 201 && res->body == "late")
                    ++answered;
                ++done;
            };
            tasks.push_back(rt::spawn(executor, std::move(one)));
        }
        all_arrived = co_await until(
            [&] { return backend.requests().size() >= static_cast<std::size_t>(kRequests); }, 20s);
        done_when_all_arrived = done.load();
        const auto job_start = Clock::now();
        auto job = [] { return 1; };
        (void)co_await rt::blocking(job);
        pool_job_took = Clock::now() - job_start;
        for (const auto& t : tasks)
            co_await t.join();
    };
    runtime.block_on(body());
    const auto took = Clock::now() - start;

    EXPECT_TRUE(all_arrived);
    EXPECT_EQ(done_when_all_arrived, 0);
    EXPECT_LT(pool_job_took, 3s);
    EXPECT_EQ(answered.load(), kRequests);
    EXPECT_GE(took, kDelay);
    EXPECT_LT(took, 2 * kDelay + 5s);
}

// Cancelling the task that waits for a response stops the request: the task ends at once and
// the connection is closed.
TEST_F(HttpClient, CancellingTheCallerRemovesTheTransfer) {
    SilentPeer peer;
    rt::Runtime runtime;
    bool accepted = false;
    bool ended = false;
    bool closed = false;
    bool resumed = false;
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        const std::string url = peer.url();
        auto wait = [&resumed, url]() -> asio::awaitable<void> {
            http::Request request = http::Request::get(url);
            platform::discard(co_await http::send(http::Client(), std::move(request)));
            resumed = true;
        };
        auto task = rt::spawn(executor, std::move(wait));
        accepted = co_await until([&] { return peer.accepted(); }, 10s);
        task.abort();
        // The peer gives up after 10 s.
        ended = co_await until([&] { return task.finished(); }, 7s);
        closed = co_await until([&] { return peer.closed_by_client(); }, 7s);
        co_await task.join();
    };
    runtime.block_on(body());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(resumed);
}

// Requests from the runtime's pool and from threads of their own (on_own_thread) at the same
// time; each caller resumes on its own executor.
TEST_F(HttpClient, RequestsFromOwnThreadsAndThePoolResumeWhereTheyStarted) {
    Backend backend({.script = {{"default", {{"status", 200}, {"body", "here"}}}}});
    const std::string url = backend.url("/x");
    rt::Runtime runtime;
    constexpr int kEach = 4;
    std::atomic<int> own_ok{0};
    std::atomic<int> pool_ok{0};
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < kEach; ++i) {
            auto on_own = [&]() -> asio::awaitable<void> {
                auto request_there = [&]() -> asio::awaitable<bool> {
                    const auto thread = std::this_thread::get_id();
                    http::Request request = http::Request::get(url);
                    auto res = co_await http::send(http::Client(), std::move(request));
                    co_return res && res->body == "here" && std::this_thread::get_id() == thread;
                };
                if (co_await rt::on_own_thread(std::move(request_there)))
                    ++own_ok;
            };
            tasks.push_back(rt::spawn(executor, std::move(on_own)));
            auto on_pool = [&]() -> asio::awaitable<void> {
                const auto me = co_await asio::this_coro::executor;
                http::Request request = http::Request::get(url);
                auto res = co_await http::send(http::Client(), std::move(request));
                const auto again = co_await asio::this_coro::executor;
                if (res && res->body == "here" && me == again && runtime.runs(again))
                    ++pool_ok;
            };
            tasks.push_back(rt::spawn(executor, std::move(on_pool)));
        }
        for (const auto& t : tasks)
            co_await t.join();
    };
    runtime.block_on(body());
    EXPECT_EQ(own_ok.load(), kEach);
    EXPECT_EQ(pool_ok.load(), kEach);
    EXPECT_EQ(backend.requests().size(), 2u * kEach);
}

// A runtime that ends while requests are in flight (from its pool and from a thread of its own)
// ends at once; their transfers go with it.
TEST_F(HttpClient, ShutdownWithRequestsInFlight) {
    Backend backend({.script = {{"default", {{"status", 200}, {"delay", 30}}}}});
    const std::string url = backend.url("/slow");
    bool both_sent = false;
    const auto start = Clock::now();
    {
        rt::Runtime runtime;
        auto body = [&]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            auto from_pool = [url]() -> asio::awaitable<void> {
                http::Request request = http::Request::get(url);
                platform::discard(co_await http::send(http::Client(), std::move(request)));
            };
            rt::spawn(executor, std::move(from_pool));
            auto from_own = [url]() -> asio::awaitable<void> {
                auto there = [url]() -> asio::awaitable<int> {
                    http::Request request = http::Request::get(url);
                    platform::discard(co_await http::send(http::Client(), std::move(request)));
                    co_return 0;
                };
                (void)co_await rt::on_own_thread(std::move(there));
            };
            rt::spawn(executor, std::move(from_own));
            both_sent = co_await until([&] { return backend.requests().size() >= 2; }, 10s);
        };
        runtime.block_on(body());
    }
    EXPECT_TRUE(both_sent);
    EXPECT_LT(Clock::now() - start, 20s);
}

// A caller that only looks at the status keeps a few KiB of a body that goes on without end,
// and its request ends there instead of at its time-out; all requests in flight together hold
// no more than the engine's bound, whatever each one accepts.
TEST_F(HttpClient, BodiesHeldInFlightAreBounded) {
    const std::size_t mib = 1024 * 1024;
    Backend backend(
        {.script = {
             {"routes",
              {{"/endless",
                {{"status", 200}, {"body", std::string(2 * mib, 'e')}, {"stall_after", mib}}},
               {"/large",
                {{"status", 200},
                 {"body", std::string(7 * mib + 1024, 'l')},
                 {"stall_after", 7 * mib}}}}}}});
    auto status_only = perform(client_with({.timeout = 60s, .max_body = http::kStatusOnlyBody}),
                               http::Request::post(backend.url("/endless")));
    ASSERT_TRUE(status_only) << status_only.error().alternate();
    EXPECT_EQ(status_only->status, 200);
    EXPECT_EQ(status_only->body.size(), http::kStatusOnlyBody);

    // Five that each accept 8 MiB and get 7 MiB of a longer body, then nothing: four fit in the
    // bound and stall until their time-out, which is long so a loaded machine still delivers 7 MiB
    // to each. The test ends them once the bound has cut one.
    constexpr int kRequests = 5;
    std::vector<std::optional<SendResult>> results(kRequests);
    const http::Client client = client_with({.timeout = 60s, .max_body = 8 * mib});
    const auto is_cut = [](const std::optional<SendResult>& r) {
        return r && *r && (*r)->body_error &&
               (*r)->body_error->display().find("the responses in flight hold their limit") !=
                   std::string::npos;
    };
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < kRequests; ++i) {
            auto one = [&, i]() -> asio::awaitable<void> {
                http::Request request = http::Request::get(backend.url("/large"));
                auto res = co_await http::send(client, std::move(request));
                results[static_cast<std::size_t>(i)].emplace(std::move(res));
            };
            tasks.push_back(rt::spawn(executor, std::move(one)));
        }
        asio::steady_timer tick(executor);
        while (std::ranges::none_of(results, is_cut) &&
               !std::ranges::all_of(tasks, [](const rt::TaskHandle& t) { return t.finished(); })) {
            tick.expires_after(20ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        for (const auto& t : tasks)
            t.abort();
        for (const auto& t : tasks)
            co_await t.join();
    };
    rt::Runtime runtime;
    runtime.block_on(body());
    std::size_t cut = 0;
    for (const auto& r : results) {
        if (!r)
            continue;  // ended by the test once the bound had cut another
        ASSERT_TRUE(*r) << (*r).error().alternate();
        ASSERT_TRUE((*r)->body_error);
        EXPECT_LE((*r)->body.size(), 7 * mib);
        if (is_cut(r))
            ++cut;
    }
    EXPECT_GE(cut, 1u);
}

// While a name look-up stalls (a name server that never answers), the requests waiting for it
// hold no thread each: a few resolver threads at most, and each request ends at its time-out.
TEST(HttpLookup, StalledLookupsHoldFewThreads) {
    QELVOR_RUN_IN_OWN_NETNS((test_support::netns::Veth{
        .via_peer = {"10.99.1.0/24"},
        .peer_silent = {"10.99.1.0/24"},
        .resolv_conf = "nameserver 10.99.1.1\noptions timeout:30 attempts:1\n"}));
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(proxy);
    const auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    constexpr int kRequests = 50;
    std::vector<std::optional<SendResult>> results(kRequests);
    std::size_t before = 0, after = 0;
    const http::Client client = client_with({.timeout = 2s});
    const auto start = Clock::now();
    auto body = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        before = threads();
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < kRequests; ++i) {
            auto one = [&, i]() -> asio::awaitable<void> {
                const std::string url =
                    i % 2 ? "http://stalled-a.test/x" : "http://stalled-b.test/x";
                http::Request request = http::Request::get(url);
                auto res = co_await http::send(client, std::move(request));
                results[static_cast<std::size_t>(i)].emplace(std::move(res));
            };
            tasks.push_back(rt::spawn(executor, std::move(one)));
        }
        for (const auto& t : tasks)
            co_await t.join();
        after = threads();
    };
    rt::Runtime runtime;
    runtime.block_on(body());
    const auto took = Clock::now() - start;
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_THAT((*r).error().display(), ::testing::EndsWith("): operation timed out"));
    }
    // The look-ups stall for 30 s; the requests end at their 2 s.
    EXPECT_LT(took, 20s);
    EXPECT_LE(after, before + platform::http::kResolverThreads) << before << " before";
}

}  // namespace
