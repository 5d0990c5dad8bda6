#include "event/subscribers/docker/payload.hpp"

#include "platform/error.hpp"

namespace event::subscribers::docker {

platform::Expected<qelvor_core::models::docker::DockerPayload, qelvor_core::error::Error>
read_payload(std::string_view payload) {
    auto read = qelvor_core::models::docker::read_docker_payload(payload);
    if (!read)
        return std::unexpected(qelvor_core::error::Error::invalid_payload(read.error().display()));
    return std::move(*read);
}

}  // namespace event::subscribers::docker
