#pragma once
// What every command handler completes with: its JSON result or a core error. Its own header,
// so that the handlers stand below the table and the dispatcher that call them.
#include <nlohmann/json.hpp>

#include <expected>

#include "core/error.hpp"
#include "platform/error.hpp"

namespace event::subscribers {

using HandlerResult = platform::Expected<nlohmann::ordered_json, qelvor_core::error::Error>;

}  // namespace event::subscribers
