#pragma once
// Small helpers for coroutine tests of this folder.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "mqtt/manager.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"

namespace mqtt_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::eventually;
using test_support::run;
using test_support::sleep_for;

// The next item of the stream, or nothing after the time-out.
inline asio::awaitable<std::optional<mqtt::manager::ReceivedItem>> next_item(
    mqtt::manager::MessageStream& stream, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto item = stream.try_receive())
            co_return std::move(*item);
        if (std::chrono::steady_clock::now() > until)
            co_return std::nullopt;
        co_await sleep_for(5ms);
    }
}

}  // namespace mqtt_test
