#pragma once
// The payload of every container command. Read only; every field optional.
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"

namespace qelvor_core::models::docker {

struct DockerPayload {
    std::string image{};
    std::string container{};
    std::string tag{};
    std::string name{};
    std::vector<std::string> ports{};
    std::vector<std::string> env{};
    std::vector<std::string> volumes{};
    std::optional<std::string> tail{};
    std::string path{};
    std::optional<std::string> gpus{};
    std::optional<std::string> restart{};
    friend bool operator==(const DockerPayload&, const DockerPayload&) = default;
};

platform::json::Status json_read(platform::json::Reader& r, DockerPayload& out);
// The whole payload text of a container command.
platform::json::Result<DockerPayload> read_docker_payload(std::string_view text);

}  // namespace qelvor_core::models::docker
