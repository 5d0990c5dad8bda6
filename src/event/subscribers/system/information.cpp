#include "event/subscribers/system/information.hpp"

#include <exception>
#include <utility>

#include "core/models/system.hpp"
#include "event/subscribers/system/telemetry.hpp"

namespace event::subscribers::system {

using qelvor_core::error::Error;

boost::asio::awaitable<HandlerResult> information(std::string payload) {
    (void)payload;
    // Named, not a default argument: g++ 12 mishandles non-trivial temporaries in a co_await.
    telemetry::Sources sources{};
    auto info = co_await telemetry::collect_metrics(std::move(sources));
    if (!info)
        co_return std::unexpected(std::move(info.error()));
    try {
        co_return qelvor_core::models::system::to_value(*info);
    } catch (const std::exception& e) {
        co_return std::unexpected(Error::serialization(e.what()));
    }
}

}  // namespace event::subscribers::system
