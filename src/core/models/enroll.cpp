#include "core/models/enroll.hpp"

namespace qelvor_core::models::enroll {

using platform::json::defaulted;
using platform::json::optional;
using platform::json::Reader;
using platform::json::Status;

Status json_read(Reader& r, EnrollRegistry& out) {
    return r.record("EnrollRegistry", {{"url", out.url},
                                       {"username", out.username, optional},
                                       {"password", out.password, optional}});
}

Status json_read(Reader& r, EnrollResponse& out) {
    return r.record("EnrollResponse",
                    {{"access_token", out.access_token},
                     {"expires_in", out.expires_in},
                     {"device_id", out.device_id},
                     {"broker_host", out.broker_host},
                     {"broker_port", out.broker_port},
                     {"broker_tls", out.broker_tls, defaulted},
                     {"heartbeat_interval_secs", out.heartbeat_interval_secs, optional},
                     {"telemetry_interval_secs", out.telemetry_interval_secs, optional},
                     {"docker_registry", out.docker_registry, optional}});
}

platform::json::Result<EnrollResponse> read_enroll_response(std::string_view text) {
    return platform::json::read_record<EnrollResponse>(text);
}

platform::json::Result<EnrollResponse> read_enroll_response(const platform::Bytes& body) {
    return platform::json::read_record<EnrollResponse>(body.as_text());
}

}  // namespace qelvor_core::models::enroll
