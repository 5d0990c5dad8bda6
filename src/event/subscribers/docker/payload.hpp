#pragma once
#include <expected>
#include <string_view>

#include "core/error.hpp"
#include "core/models/docker.hpp"
#include "platform/error.hpp"

namespace event::subscribers::docker {

// The payload of a container command; unreadable -> Error::InvalidPayload with the reader's text.
platform::Expected<qelvor_core::models::docker::DockerPayload, qelvor_core::error::Error>
read_payload(std::string_view payload);

}  // namespace event::subscribers::docker
