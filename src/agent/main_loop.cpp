#include "agent/main_loop.hpp"

#include "agent/command_intake.hpp"
#include "config/config.hpp"
#include "core/models/mqtt.hpp"
#include "event/publishers/system/health.hpp"
#include "event/publishers/system/heartbeat.hpp"
#include "event/publishers/system/telemetry.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/select.hpp"

namespace qelvor_client {
namespace {

constexpr std::string_view kTarget = "qelvor_client";
namespace asio = boost::asio;

std::uint64_t unix_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<void> on_heartbeat(LoopState& s) {
    if (!s.manager.is_connected())
        co_return;
    // A few bytes to a local file, written right here: a job on the blocking pool could wait
    // behind slow requests there.
    event::publishers::system::health::mark_ready(kVersion);
    const auto hb =
        event::publishers::system::heartbeat::build(s.device_id, s.hostname, unix_now());
    const std::string text = qelvor_core::models::mqtt::to_json(hb);
    auto sent =
        co_await s.manager.publish(s.heartbeat_topic, platform::Bytes::copy_from(text), 0, false);
    if (!sent)
        LOG_WARN(kTarget, "Heartbeat publish failed: {}", sent.error().display());
}

asio::awaitable<void> on_telemetry(LoopState& s) {
    if (!s.manager.is_connected())
        co_return;
    auto report = co_await event::publishers::system::telemetry::build_report(s.device_id);
    if (!report) {
        LOG_WARN(kTarget, "Telemetry collection failed: {}", report.error().display());
        co_return;
    }
    const std::string text = qelvor_core::models::mqtt::to_json(*report);
    auto sent =
        co_await s.manager.publish(s.telemetry_topic, platform::Bytes::copy_from(text), 0, false);
    if (!sent)
        LOG_WARN(kTarget, "Telemetry publish failed: {}", sent.error().display());
}

asio::awaitable<void> on_refresh(LoopState& s) {
    const auto now = std::chrono::steady_clock::now();
    if (now + std::chrono::seconds(300) < s.refresh_at)
        co_return;
    LOG_INFO(kTarget, "Refreshing device access token ...");
    auto answer = co_await s.enroller.enroll();
    if (!answer) {
        LOG_WARN(kTarget, "Token refresh failed: {}; will retry shortly", answer.error().display());
        co_return;
    }
    config::set_access_token(answer->access_token);
    platform::log::register_secret(answer->access_token);
    s.manager.set_credentials(s.device_id, answer->access_token);
    s.refresh_at = deadline_after(std::chrono::steady_clock::now(), answer->expires_in);
    auto reconnected = co_await s.manager.reconnect();
    if (reconnected) {
        LOG_INFO(kTarget, "Access token refreshed and MQTT reconnected");
    } else {
        LOG_WARN(kTarget, "Reconnect after token refresh failed: {}",
                 reconnected.error().display());
    }
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t seconds) {
    using TP = std::chrono::steady_clock::time_point;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(TP::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room))
        return TP::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

asio::awaitable<platform::Result<void>> run_main_loop(LoopState s) {
    const auto executor = co_await asio::this_coro::executor;
    platform::runtime::Select select(executor);
    platform::runtime::Interrupt interrupt(executor);
    IntakeContext intake{s.device_id, s.manager, s.reconcile_trigger, interrupt,
                         s.inline_time_limit};

    for (bool running = true; running;) {
        switch (co_await select.wait(s.stream, s.heartbeat, s.telemetry, s.refresh, interrupt)) {
            case 0: {
                auto item = s.stream.try_receive();
                if (!item) {
                    if (item.error() == platform::runtime::TryRecvError::empty)
                        break;
                    LOG_ERROR(kTarget, "Receiver error: {}", platform::runtime::RecvError::message);
                    running = false;
                } else if (!*item) {
                    LOG_WARN(kTarget, "Connection lost, waiting for auto-reconnect ...");
                } else if (!co_await handle_message(intake, std::move(**item))) {
                    LOG_INFO(kTarget, "Shutting down ...");
                    running = false;
                }
                break;
            }
            case 1:
                co_await on_heartbeat(s);
                break;
            case 2:
                co_await on_telemetry(s);
                break;
            case 3:
                co_await on_refresh(s);
                break;
            default:
                LOG_INFO(kTarget, "Shutting down ...");
                running = false;
                break;
        }
    }

    auto disconnected = co_await s.manager.disconnect();
    if (!disconnected)
        co_return std::unexpected(disconnected.error().to_error());
    co_return platform::Result<void>{};
}

}  // namespace qelvor_client
