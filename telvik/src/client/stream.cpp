#include "telvik/client/stream.hpp"

namespace telvik::client {

std::optional<codec::StreamParameters> Stream::parameters() const {
    const auto* d = std::get_if<codec::Depacketizer>(&depacketizer);
    if (!d)
        return std::nullopt;
    return d->parameters();
}

}  // namespace telvik::client
