#pragma once
// One request's libcurl easy handle with everything it points to, set up from a Request and read
// back into a Response once curl is done with it. Whoever drives the handle (the multi engine in
// platform/http/engine.hpp) owns the Transfer for the whole transfer.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace platform::http::detail {

class Transfer;
struct TransferDeleter {
    void operator()(Transfer* t) const noexcept;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// Bytes of response bodies held by the transfers of one engine, and their bound: past it a
// transfer ends with what it has (its body error says why). From any thread.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    [[nodiscard]] bool take(std::size_t n);
    void give(std::size_t n);
    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(); }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// The options of one handle, the first failure kept: a request that cannot be set up as asked
// fails instead of going out with a default in its place.
class Setup {
  public:
    explicit Setup(CURL* h) : h_(h) {}

    template <typename T>
    void set(CURLoption option, T value) {
        if (rc_ != CURLE_OK)
            return;
        rc_ = curl_easy_setopt(h_, option, value);
        if (rc_ != CURLE_OK)
            failed(option);
    }
    // A curl call of the set-up other than an option (a form part, a list).
    void check(CURLcode rc, std::string_view what) {
        if (rc_ == CURLE_OK && rc != CURLE_OK) {
            rc_ = rc;
            what_ = what;
        }
    }
    Result<void> result(const std::string& shown_url) const;

  private:
    void failed(CURLoption option);
    CURL* h_;
    CURLcode rc_ = CURLE_OK;
    std::string what_;
};

// Checks the request and builds its handle. `time_left` takes the place of the client's total
// time-out (what is left of it since the call); zero or less fails as a time-out. The body is
// counted against `budget` while the transfer holds it.
Result<TransferPtr> prepare(const ClientOptions& options, Request request,
                            std::optional<std::chrono::milliseconds> time_left, BodyBudget* budget);

CURL* easy_handle(Transfer& t);
// The request's URL without userinfo, as errors show it.
const std::string& shown_url(const Transfer& t);

// libcurl's process-wide set-up, done once; its failure otherwise.
Result<void> ready();

// The error of a request whose time ran out before curl had it (or at its start).
Error timed_out(const Transfer& t);

// The host name the request connects to, when it is one that curl would look up itself: not an
// address, not pinned, no proxy from the environment (which would look it up instead).
struct NameToLookUp {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<NameToLookUp> name_to_look_up(const Transfer& t);

// The addresses looked up for the request's host (none: the name has none), and the request's
// time-out set to what is left of it.
Result<void> resolved(Transfer& t, const NameToLookUp& name,
                      const std::vector<std::string>& addresses,
                      std::optional<std::chrono::milliseconds> time_left);

// The outcome once curl reported `rc` for the handle (which is no longer driven).
Result<Response> finish(Transfer& t, CURLcode rc);

}  // namespace platform::http::detail
