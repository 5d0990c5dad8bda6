// Stand-in until the MP4 segment recorder lands: a camera set to continuous recording logs
// "recording open failed" and tries again, nothing is recorded.
#include "event/subscribers/camera/capture_engine/loops.hpp"

namespace event::subscribers::camera::capture_engine {

boost::asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>> open_chunk_stream(
    std::string, std::optional<std::string>, std::optional<std::string>) {
    co_return platform::fail("MP4 segment recording is not available in this build");
}

}  // namespace event::subscribers::camera::capture_engine
