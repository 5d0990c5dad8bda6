// The recording loop's stream: the camera's RTSP session cut into chunks by the MP4 segment
// recorder, the keyframe that ends one chunk beginning the next.
#include <utility>

#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/camera/capture_engine/loops.hpp"

namespace event::subscribers::camera::capture_engine {

namespace {

class VideoChunks final : public ChunkStream {
  public:
    explicit VideoChunks(capture::VideoStream stream) : stream_(std::move(stream)) {}
    boost::asio::awaitable<platform::Result<bool>> record(std::filesystem::path path,
                                                          std::uint64_t seconds) override {
        co_return co_await capture::record_segment(stream_, std::move(path), seconds);
    }
    void move_to(const boost::asio::any_io_executor& executor) override {
        stream_.demuxed.move_to(executor);
    }

  private:
    capture::VideoStream stream_;
};

}  // namespace

boost::asio::awaitable<platform::Result<std::unique_ptr<ChunkStream>>> open_chunk_stream(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass) {
    auto opened = co_await capture::open_video(std::move(url), std::move(user), std::move(pass));
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    co_return std::make_unique<VideoChunks>(std::move(*opened));
}

}  // namespace event::subscribers::camera::capture_engine
