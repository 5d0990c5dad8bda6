#pragma once
// What DESCRIBE told about the server's offer.
#include <boost/url/url.hpp>

#include <optional>
#include <vector>

#include "telvik/client/options.hpp"
#include "telvik/client/stream.hpp"

namespace telvik::client {

struct Presentation {
    std::vector<Stream> streams;  // the media descriptions that parsed, in SDP order; never empty
    boost::urls::url base_url;    // Content-Base, else Content-Location, else the request URL
    boost::urls::url control;     // aggregate control URL (PLAY's request URI)
    std::optional<Tool> tool;     // session-level "tool"
};

}  // namespace telvik::client
