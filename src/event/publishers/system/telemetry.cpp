#include "event/publishers/system/telemetry.hpp"

#include <chrono>

#include "event/subscribers/system/telemetry.hpp"
#include "platform/error.hpp"

namespace event::publishers::system::telemetry {

boost::asio::awaitable<
    platform::Expected<qelvor_core::models::mqtt::Telemetry, qelvor_core::error::Error>>
build_report(std::string device_id) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        co_return std::unexpected(
            qelvor_core::error::Error::command_failed("system clock is before the UNIX epoch"));
    }
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
    event::subscribers::system::telemetry::Sources sources;
    auto info = co_await event::subscribers::system::telemetry::collect_metrics(std::move(sources));
    if (!info)
        co_return std::unexpected(std::move(info.error()));
    qelvor_core::models::mqtt::Telemetry t;
    t.device_id = std::move(device_id);
    t.timestamp = timestamp;
    t.general = std::move(info->general);
    t.cpu = std::move(info->cpu);
    t.memory = std::move(info->memory);
    t.swap = std::move(info->swap);
    t.disks = std::move(info->disks);
    t.networks = std::move(info->networks);
    t.gpu = std::move(info->gpu);
    t.containers = std::move(info->containers);
    co_return t;
}

}  // namespace event::publishers::system::telemetry
