#pragma once
// What both capture loops take from the engine's seam.
#include "event/subscribers/camera/capture_engine.hpp"

namespace event::subscribers::camera::capture_engine {

// The camera's stream opened for chunks through the MP4 segment recorder.
boost::asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>> open_chunk_stream(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass);

inline const platform::runtime::Clock& engine_clock(const EngineSeam& seam) {
    return seam.clock ? *seam.clock : platform::runtime::steady_clock();
}

inline bool inside_windows(const EngineSeam& seam, const std::vector<Window>& windows) {
    return seam.wall_now ? in_window_at(windows, seam.wall_now()) : in_window(windows);
}

}  // namespace event::subscribers::camera::capture_engine
