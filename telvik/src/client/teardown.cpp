#include "client/teardown.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace telvik::client::teardown {

namespace asio = boost::asio;
namespace msg = rtsp::msg;
using namespace asio::experimental::awaitable_operators;
using platform::runtime::Clock;

namespace {
constexpr const char* kTarget = "telvik::client::teardown";

// The attempt, or nullopt when `deadline` came first (the attempt is abandoned).
asio::awaitable<std::optional<error::Result<msg::StatusCode>>> attempt_until(
    asio::awaitable<error::Result<msg::StatusCode>> op, const Clock& clock,
    Clock::time_point deadline) {
    auto r = co_await (std::move(op) ||
                       platform::runtime::sleep_until_unless_cancelled(clock, deadline));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    if (!std::get<1>(r))  // the whole attempt was cancelled
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::nullopt;
}

asio::awaitable<error::Result<msg::StatusCode>> fresh_attempt(Job& job,
                                                              const msg::OwnedMessage& req) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = co_await RtspConnection::connect(executor, job.connect_url);
    if (!conn)
        co_return std::unexpected(conn.error());
    job.auth.new_connection();
    co_return co_await attempt(std::move(*conn), job.options, job.tool, job.auth, req);
}
}  // namespace

asio::awaitable<error::Result<msg::StatusCode>> attempt(RtspConnection conn,
                                                        const SessionOptions& options,
                                                        const std::optional<Tool>& tool,
                                                        auth::AuthState& auth,
                                                        msg::OwnedMessage req) {
    auto r = co_await conn.send(ResponseMode::TearDown, options, tool, auth, req);
    if (r)
        co_return r->response.status_code;
    if (const auto* re = r.error().as<error::RtspResponseError>())
        if (re->status.code() == 454 || re->status.code() == 500)
            co_return re->status;
    co_return std::unexpected(r.error());
}

asio::awaitable<void> teardown_loop_forever(Job& job) {
    auto req = make_request(msg::methods::TEARDOWN, job.url);
    auto session = msg::HeaderValue::from_str(job.session_id);
    if (!session) {
        LOG_DEBUG(kTarget, "TEARDOWN {} not sent: session id is not a header value",
                  job.session_id);
        co_return;
    }
    std::get<msg::OwnedMessage::RequestMsg>(req.inner())
        .head.headers.insert(msg::names::SESSION, std::move(*session));
    const Clock& clock = *job.clock;

    if (job.conn) {
        auto conn = std::move(*job.conn);
        job.conn.reset();
        auto r =
            co_await attempt_until(attempt(std::move(conn), job.options, job.tool, job.auth, req),
                                   clock, clock.now() + kExistingConnTimeout);
        if (r && *r) {
            LOG_DEBUG(kTarget, "TEARDOWN {} on existing conn succeeded (status {}).",
                      job.session_id, **r);
            co_return;
        }
        if (r)
            LOG_DEBUG(kTarget, "TEARDOWN {} on existing conn failed: {}", job.session_id,
                      r->error());
        else
            LOG_DEBUG(kTarget, "TEARDOWN {} on existing conn timed out", job.session_id);
    }
    if (job.existing_conn_only) {
        LOG_DEBUG(kTarget, "Giving up on TEARDOWN {}; use TearDownPolicy::Always to try harder",
                  job.session_id);
        co_return;
    }
    Clock::duration window = std::chrono::seconds(1);
    for (std::uint64_t a = 1;; ++a) {
        const auto deadline = clock.now() + window;
        auto r = co_await attempt_until(fresh_attempt(job, req), clock, deadline);
        if (r && *r) {
            LOG_DEBUG(kTarget, "TEARDOWN {} fresh connection attempt {} succeeded (status {}).",
                      job.session_id, a, **r);
            co_return;
        }
        if (r) {
            LOG_DEBUG(kTarget, "TEARDOWN {} fresh connection attempt {} failed: {}", job.session_id,
                      a, r->error());
            co_await platform::runtime::sleep_until(clock, deadline);
        } else {
            LOG_DEBUG(kTarget, "TEARDOWN {} fresh connection attempt {} timed out", job.session_id,
                      a);
        }
        window = std::min<Clock::duration>(window * 2, kMaxWindow);
    }
}

asio::awaitable<void> background_teardown(Job job) {
    LOG_DEBUG(kTarget, "TEARDOWN {} starting for URL {}", job.session_id,
              bounded_text(job.url.buffer()));
    const auto r =
        co_await (teardown_loop_forever(job) ||
                  platform::runtime::sleep_until_unless_cancelled(*job.clock, job.expiry));
    if (r.index() == 1 && !std::get<1>(r))  // cancelled as a whole
        throw boost::system::system_error(asio::error::operation_aborted);
    if (r.index() == 1)
        LOG_DEBUG(kTarget, "TEARDOWN {} aborted on session expiration", job.session_id);
    if (job.seqnum && job.options.group) {
        auto& g = *job.options.group;
        LOG_TRACE(kTarget, "Clearing session {}/{} for id {}", debug_str(g.debug_id()), *job.seqnum,
                  debug_str(job.session_id));
        if (!g.try_remove_seqnum(*job.seqnum)) {
            LOG_WARN(kTarget, "Unable to find session {}/{} for id {} on TEARDOWN",
                     debug_str(g.debug_id()), *job.seqnum, debug_str(job.session_id));
        }
    }
}

void spawn_background_teardown(asio::any_io_executor executor, Job job) {
    // A graceful stop of the runtime waits for it, within its grace.
    platform::runtime::spawn_to_finish(std::move(executor),
                                       [job = std::move(job)]() mutable -> asio::awaitable<void> {
                                           co_await background_teardown(std::move(job));
                                       });
}

}  // namespace telvik::client::teardown
