#pragma once
// Shared by the camera tests: H.264 elementary streams cut into access units as the RTSP
// session hands them out, ffmpeg/ffprobe as independent judges, and a scripted frame source on
// a hand-moved clock.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/camera/frame_source.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"
#include "support/h264_units.hpp"
#include "support/mp4_check.hpp"
#include "support/viewer.hpp"

namespace camera_test {

using test_support::Viewer;

namespace capture = event::subscribers::camera::capture;
using platform::runtime::Clock;

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(QELVOR_FIXTURES_DIR) / "h264" / name;
}

using test_support::run_tool;

// An elementary stream as the session delivers it.
using Stream = test_support::BasicStream<capture::SourceFrame>;

inline Stream split_annex_b(const std::vector<std::uint8_t>& es) {
    return test_support::split_annex_b<capture::SourceFrame>(es);
}

inline Stream load_stream(const std::filesystem::path& p) {
    return split_annex_b(read_file(p));
}

// The 640x360 Baseline-profile fixture, loaded once.
inline const Stream& baseline() {
    static const Stream s = load_stream(fixture("baseline_640x360.h264"));
    return s;
}

// A 1080p High-profile stream with B-frames, made once per test process.
inline const std::filesystem::path& high_1080p_stream() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() /
                   ("qelvor-camera-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto out = dir / "high_1920x1080.h264";
        auto r = run_tool("ffmpeg", {"-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=1920x1080:rate=25",
                                     "-frames:v",
                                     "6",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-c:v",
                                     "libx264",
                                     "-profile:v",
                                     "high",
                                     "-bf",
                                     "2",
                                     "-g",
                                     "25",
                                     "-f",
                                     "h264",
                                     out.string()});
        if (!r.status.success())
            throw std::runtime_error("ffmpeg could not make the 1080p stream: " + r.stderr_data);
        // Removed when the process ends.
        static struct Cleanup {
            std::filesystem::path d;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        } cleanup{dir};
        return out;
    }();
    return path;
}

struct Probe {
    int width = 0;
    int height = 0;
    std::string pix_fmt;
};

inline Probe probe(const std::filesystem::path& file) {
    auto r = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height,pix_fmt", "-of", "csv=p=0", file.string()});
    Probe p;
    std::string line = r.stdout_data;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream in(line);
    in >> p.width >> p.height >> p.pix_fmt;
    return p;
}

using test_support::decodes_cleanly;

// Picture `index` (in output order) of a file as packed RGB by ffmpeg.
inline std::string ffmpeg_rgb(const std::filesystem::path& file, int index = 0) {
    auto r = run_tool(
        "ffmpeg",
        {"-v", "error", "-i", file.string(), "-vf", "select=eq(n\\," + std::to_string(index) + ")",
         "-fps_mode", "passthrough", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return r.stdout_data;
}

inline double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double se = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(static_cast<std::uint8_t>(a[i])) -
                         static_cast<double>(static_cast<std::uint8_t>(b[i]));
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Items that arrive at fixed offsets from the source's creation on a hand-moved clock; waiting
// moves the clock. After the script: the end of the stream, or silence when `end` is false.
class ScriptedSource final : public capture::FrameSource {
  public:
    struct Step {
        Clock::duration at;
        capture::SourceItem item;
    };

    ScriptedSource(platform::runtime::ManualClock& clock, std::vector<std::uint8_t> sps,
                   std::vector<std::uint8_t> pps, std::vector<Step> steps, bool end = true)
        : clock_(clock),
          start_(clock.now()),
          sps_(std::move(sps)),
          pps_(std::move(pps)),
          steps_(std::move(steps)),
          end_(end) {}

    const std::vector<std::uint8_t>& sps() const override { return sps_; }
    const std::vector<std::uint8_t>& pps() const override { return pps_; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    std::optional<capture::SegmentFrame>& pending_keyframe() override { return pending_; }
    std::size_t taken() const { return next_; }
    // The picture size it claims (the baseline fixture's by default).
    void set_size(std::uint32_t w, std::uint32_t h) {
        width_ = w;
        height_ = h;
    }

    boost::asio::awaitable<capture::SourceItem> next(const Clock& clock,
                                                     Clock::time_point deadline) override {
        EXPECT_EQ(&clock, &clock_);
        const Clock::time_point now = clock_.now();
        if (next_ >= steps_.size()) {
            if (end_)
                co_return capture::StreamEnd{};
            if (deadline > now)
                clock_.advance(deadline - now);
            co_return capture::WaitTimedOut{};
        }
        const Clock::time_point due = start_ + steps_[next_].at;
        if (due > now) {
            if (due > deadline) {
                if (deadline > now)
                    clock_.advance(deadline - now);
                co_return capture::WaitTimedOut{};
            }
            clock_.advance(due - now);
        }
        co_return std::move(steps_[next_++].item);
    }

  private:
    platform::runtime::ManualClock& clock_;
    Clock::time_point start_;
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool end_;
    std::uint32_t width_ = 640;
    std::uint32_t height_ = 360;
    std::optional<capture::SegmentFrame> pending_;
};

// Frames of a stream as steps `spacing` apart, starting at `first`.
inline std::vector<ScriptedSource::Step> frames_as_steps(const Stream& s, Clock::duration first,
                                                         Clock::duration spacing) {
    std::vector<ScriptedSource::Step> steps;
    Clock::duration at = first;
    for (const auto& f : s.frames) {
        steps.push_back({at, f});
        at += spacing;
    }
    return steps;
}

}  // namespace camera_test

namespace camera_test {

// The capture's outside world for a test: each open takes the next prepared outcome (the last
// one repeats), the clock moves by hand, and pauses move the clock.
class TestSeam {
  public:
    using Opened = platform::Result<std::unique_ptr<capture::FrameSource>>;
    using Opener = std::function<Opened(TestSeam&)>;
    struct OpenCall {
        std::string url;
        std::optional<std::string> user;
        std::optional<std::string> pass;
        Clock::time_point at;
    };

    platform::runtime::ManualClock clock;
    std::vector<Opener> openers;
    std::vector<OpenCall> calls;
    std::vector<Clock::duration> sleeps;

    capture::CaptureSeam seam() {
        capture::CaptureSeam s;
        s.clock = &clock;
        s.open = [this](std::string url, std::optional<std::string> user,
                        std::optional<std::string> pass) -> boost::asio::awaitable<Opened> {
            calls.push_back({url, user, pass, clock.now()});
            if (openers.empty())
                co_return platform::fail("no camera scripted");
            const std::size_t i = std::min(calls.size() - 1, openers.size() - 1);
            co_return openers[i](*this);
        };
        s.sleep = [this](Clock::duration d) -> boost::asio::awaitable<void> {
            sleeps.push_back(d);
            clock.advance(d);
            co_return;
        };
        return s;
    }

    // An opener that serves `stream`'s frames from `first` on, `spacing` apart.
    static Opener serving(const Stream& stream, Clock::duration first = Clock::duration::zero(),
                          Clock::duration spacing = std::chrono::milliseconds(40),
                          bool end = true) {
        return [&stream, first, spacing, end](TestSeam& t) -> Opened {
            return std::make_unique<ScriptedSource>(t.clock, stream.sps, stream.pps,
                                                    frames_as_steps(stream, first, spacing), end);
        };
    }
    static Opener scripted(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps,
                           std::vector<ScriptedSource::Step> steps, bool end = true) {
        // Steps are copied per open so the opener can repeat.
        return [sps, pps, steps, end](TestSeam& t) -> Opened {
            return std::make_unique<ScriptedSource>(t.clock, sps, pps, steps, end);
        };
    }
    static Opener failing(std::string message) {
        return [message](TestSeam&) -> Opened { return platform::fail(message); };
    }
};

}  // namespace camera_test
