#include "core/models/docker.hpp"

namespace qelvor_core::models::docker {

using platform::json::defaulted;
using platform::json::optional;
using platform::json::Reader;
using platform::json::Status;

Status json_read(Reader& r, DockerPayload& out) {
    return r.record("DockerPayload", {{"image", out.image, defaulted},
                                      {"container", out.container, defaulted},
                                      {"tag", out.tag, defaulted},
                                      {"name", out.name, defaulted},
                                      {"ports", out.ports, defaulted},
                                      {"env", out.env, defaulted},
                                      {"volumes", out.volumes, defaulted},
                                      {"tail", out.tail, optional},
                                      {"path", out.path, defaulted},
                                      {"gpus", out.gpus, optional},
                                      {"restart", out.restart, optional}});
}

platform::json::Result<DockerPayload> read_docker_payload(std::string_view text) {
    return platform::json::read_record<DockerPayload>(text);
}

}  // namespace qelvor_core::models::docker
