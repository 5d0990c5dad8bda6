#pragma once
// One request's libcurl easy handle with everything it points to, set up from a Request and read
// back into a Response once curl is done with it. Whoever drives the handle (the multi engine in
// platform/http/engine.hpp) owns the Transfer for the whole transfer.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace platform::http::detail {

class Transfer;
struct TransferDeleter {
    void operator()(Transfer* t) const noexcept;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// Checks the request and builds its handle. `time_left` takes the place of the client's total
// time-out (what is left of it since the call); zero or less fails as a time-out.
Result<TransferPtr> prepare(const ClientOptions& options, Request request,
                            std::optional<std::chrono::milliseconds> time_left);

CURL* easy_handle(Transfer& t);

// libcurl's process-wide set-up, done once; its failure otherwise.
Result<void> ready();

// The outcome once curl reported `rc` for the handle (which is no longer driven).
Result<Response> finish(Transfer& t, CURLcode rc);

}  // namespace platform::http::detail
