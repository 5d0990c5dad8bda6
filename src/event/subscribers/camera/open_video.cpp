// Opening a camera's H.264 stream through the RTSP client, and that stream as a capture's
// frame source.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "event/subscribers/camera/answered_cameras.hpp"
#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/waker.hpp"

namespace event::subscribers::camera::capture {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

Error rtsp_error(const telvik::error::Error& e, std::string outer) {
    return Error(e.display()).context(std::move(outer));
}

// Runs `op` for at most `limit`; nothing when the limit passed first (the unfinished operation
// is cancelled and what it held is dropped).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // A cancelled wait (the operation won) is an error code, not an exception to unwind.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// A capture needs no packet the moment it arrives: waking for about this much of the stream at a
// time takes a fraction of the wake-ups of one per packet.
constexpr std::chrono::milliseconds kReadBatching{25};

Error timed_out(std::string outer) {
    return Error("deadline has elapsed").context(std::move(outer));
}

// Port digits that do not form a number up to 65535.
bool bad_port(const boost::urls::url_view& u) {
    if (!u.has_port())
        return false;
    const std::string_view p = u.port();
    if (p.empty())
        return false;
    unsigned long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return true;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 65535)
            return true;
    }
    return false;
}

// Whether the text starts with a scheme and its ":" (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )).
bool has_scheme(std::string_view text) {
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !alpha(text[0]))
        return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':')
            return true;
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

Result<boost::urls::url> parse_rtsp_url(std::string_view text) {
    if (!has_scheme(text))
        return std::unexpected(Error("relative URL without a base").context("invalid RTSP URL"));
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::unexpected(Error(parsed.error().message()).context("invalid RTSP URL"));
    if (bad_port(*parsed))
        return std::unexpected(Error("invalid port number").context("invalid RTSP URL"));
    return boost::urls::url(*parsed);
}

// Openings of camera streams at once, each holding one socket while it waits for the camera:
// as many as the process can spare when the first one starts (half of them, as the discovery
// scan takes), the rest waiting their turn, so cameras that never answer cannot take every
// descriptor. What is known of a camera decides its share. One that has answered takes any free
// turn, and a few turns are kept for such cameras alone, so it never queues behind cameras that
// do not answer, also after a failure of its own (a restart). Cameras not known yet and those
// that have never answered share the other turns, and those that never answered get at most
// three quarters of them, so a camera tried for the first time does not wait for a crowd of
// retries. A camera whose openings have failed for ten minutes on end counts as never answering.
// The cameras that answered outlive the process (answered_cameras), so the kept turns serve them
// from the first opening after a start.
class OpeningGate {
  public:
    using Permit = platform::runtime::Semaphore::Permit;
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Turn {
        std::optional<Permit> never_answered;
        std::optional<Permit> not_answered;
        Permit any;
    };
    static constexpr std::chrono::minutes kForgetAnsweredAfter{10};

    static OpeningGate& get() {
        static OpeningGate gate(discover::descriptor_budget(1));
        return gate;
    }

    asio::awaitable<Turn> wait(const std::string& url) {
        const Standing standing = standing_of(url);
        std::optional<Permit> never_answered;
        std::optional<Permit> not_answered;
        if (standing == Standing::never_answered)
            never_answered.emplace(co_await never_answered_.acquire());
        if (standing != Standing::answered)
            not_answered.emplace(co_await not_answered_.acquire());
        auto any = co_await any_.acquire();
        co_return Turn{std::move(never_answered), std::move(not_answered), std::move(any)};
    }

    void note(const std::string& url, bool failed) {
        std::lock_guard lock(mutex_);
        Known& k = entry(url);
        if (!failed) {
            if (!k.answered || k.failing_since)
                changed();
            if (k.key.empty())
                k.key = answered_cameras::key_of(secret(), url);
            k.answered = true;
            k.failing_since = std::nullopt;
            return;
        }
        if (!k.failing_since) {
            k.failing_since = std::chrono::steady_clock::now();
            if (k.answered)
                changed();
        }
    }

    // What an earlier run saved; each entry counts as answered, not heard from since its time.
    void remember(answered_cameras::Contents saved, std::int64_t wall_now, SteadyTime now) {
        std::lock_guard lock(mutex_);
        secret_ = std::move(saved.secret);
        for (auto& [url, k] : known_)
            if (!k.key.empty())
                k.key = answered_cameras::key_of(secret_, url);
        loaded_.clear();
        for (const auto& e : saved.entries)
            loaded_[e.key] =
                now - std::chrono::seconds(std::max<std::int64_t>(wall_now - e.answered_at, 0));
    }

    // The cameras that answered, to be saved: none when nothing changed since the last call
    // (unless `refresh`, while any is known).
    std::optional<answered_cameras::Contents> to_save(bool refresh, std::int64_t wall_now,
                                                      SteadyTime now) {
        std::lock_guard lock(mutex_);
        if (!dirty_ && !refresh)
            return std::nullopt;
        answered_cameras::Contents out{.secret = secret(), .entries = {}};
        const auto add = [&](const std::string& key, const std::optional<SteadyTime>& since) {
            const auto quiet = since ? now - *since : std::chrono::steady_clock::duration{};
            if (quiet < kForgetAnsweredAfter)
                out.entries.push_back(
                    {key,
                     wall_now - std::chrono::duration_cast<std::chrono::seconds>(quiet).count()});
        };
        for (const auto& [url, k] : known_)
            if (k.answered)
                add(k.key, k.failing_since);
        for (const auto& [key, since] : loaded_)
            add(key, since);
        if (!dirty_ && out.entries.empty())
            return std::nullopt;
        dirty_ = false;
        return out;
    }

    void on_change(platform::runtime::Waker waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

  private:
    static constexpr std::size_t kMaxRemembered = answered_cameras::kMostEntries;
    static constexpr std::size_t kMostKept = 16;

    enum class Standing { unknown, answered, never_answered };
    struct Known {
        bool answered = false;
        std::optional<SteadyTime> failing_since;
        std::string key;  // in the saved set, once it answered
    };

    // The turns kept for cameras that answered: a quarter, at most kMostKept (their openings
    // last a round trip or three, not a time-out).
    static std::size_t kept(std::size_t turns) {
        return turns < 2 ? 0 : std::clamp<std::size_t>(turns / 4, 1, kMostKept);
    }

    explicit OpeningGate(std::size_t turns)
        : any_(turns),
          not_answered_(std::max<std::size_t>(turns - kept(turns), 1)),
          never_answered_(std::max<std::size_t>((turns - kept(turns)) * 3 / 4, 1)) {}

    // Under the lock.
    const std::string& secret() {
        if (secret_.empty())
            secret_ = answered_cameras::new_secret();
        return secret_;
    }
    void changed() {
        dirty_ = true;
        waker_.wake();
    }
    Known& entry(const std::string& url) {
        if (!known_.contains(url) && known_.size() >= kMaxRemembered) {
            known_.clear();  // bounded by the cameras configured; commands may name any URL
            changed();
        }
        return known_[url];
    }

    Standing standing_of(const std::string& url) {
        std::lock_guard lock(mutex_);
        auto it = known_.find(url);
        if (it == known_.end()) {
            if (loaded_.empty())
                return Standing::unknown;
            std::string key = answered_cameras::key_of(secret(), url);
            const auto saved = loaded_.find(key);
            if (saved == loaded_.end())
                return Standing::unknown;
            Known& k = entry(url);
            k = Known{.answered = true, .failing_since = saved->second, .key = std::move(key)};
            loaded_.erase(saved);
            it = known_.find(url);
        }
        const Known& k = it->second;
        if (k.answered && (!k.failing_since || std::chrono::steady_clock::now() - *k.failing_since <
                                                   kForgetAnsweredAfter))
            return Standing::answered;
        return Standing::never_answered;
    }

    platform::runtime::Semaphore any_;
    platform::runtime::Semaphore not_answered_;
    platform::runtime::Semaphore never_answered_;
    std::mutex mutex_;
    std::map<std::string, Known> known_;
    // Saved by an earlier run and not asked for yet, by key.
    std::map<std::string, SteadyTime> loaded_;
    std::string secret_;
    bool dirty_ = false;
    platform::runtime::Waker waker_;
};

// The stream's frames with their own copy of the parameters kept by the stream.
class OwnedStreamSource final : public FrameSource {
  public:
    explicit OwnedStreamSource(VideoStream stream) : stream_(std::move(stream)), view_(stream_) {}

    const std::vector<std::uint8_t>& sps() const override { return view_.sps(); }
    const std::vector<std::uint8_t>& pps() const override { return view_.pps(); }
    std::uint32_t width() const override { return view_.width(); }
    std::uint32_t height() const override { return view_.height(); }
    std::optional<SegmentFrame>& pending_keyframe() override { return view_.pending_keyframe(); }
    asio::awaitable<SourceItem> next(const platform::runtime::Clock& clock,
                                     platform::runtime::Clock::time_point deadline) override {
        return view_.next(clock, deadline);
    }

  private:
    VideoStream stream_;
    VideoStreamSource view_;
};

asio::awaitable<Result<VideoStream>> open_video_inner(std::string url,
                                                      std::optional<std::string> user,
                                                      std::optional<std::string> pass,
                                                      const OpenLimits& limits) {
    auto parsed = parse_rtsp_url(url);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));

    telvik::client::SessionOptions options;
    options.credentials(make_creds(user, pass))
        .session_group(session_group())
        .read_batch(kReadBatching)
        .teardown(telvik::client::TearDownPolicy::Always);

    using Described = telvik::client::Session<telvik::client::Described>;
    auto described = co_await within(Described::describe(std::move(*parsed), std::move(options)),
                                     limits.describe);
    if (!described)
        co_return std::unexpected(timed_out("RTSP DESCRIBE timed out"));
    if (!*described)
        co_return std::unexpected(rtsp_error(described->error(), "RTSP DESCRIBE failed"));
    Described session = std::move(**described);

    const auto& streams = session.streams();
    std::size_t index = streams.size();
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].media == "video") {
            index = i;
            break;
        }
    }
    if (index == streams.size())
        co_return platform::fail("camera has no video stream");
    const telvik::client::Stream& stream = streams[index];
    if (stream.encoding_name != "h264")
        co_return platform::fail(
            fmt::format("on-device capture supports H.264 only (stream is '{}') \u2014 set the "
                        "camera's stream URL to its H.264 substream",
                        stream.encoding_name));
    const auto params = stream.parameters();
    const telvik::codec::VideoParameters* video = params ? params->video() : nullptr;
    if (!video)
        co_return platform::fail("video parameters unavailable from camera");
    const std::uint32_t width = video->pixel_dimensions.first;
    const std::uint32_t height = video->pixel_dimensions.second;
    auto sets = parse_avcc(
        std::span<const std::uint8_t>(video->extra_data.data(), video->extra_data.size()));
    if (!sets)
        co_return std::unexpected(std::move(sets.error()));

    telvik::client::SetupSettings setup{.transport = telvik::client::RtpTransport::Tcp,
                                        .frame_format = std::nullopt};
    auto set_up = co_await within(session.setup(index, setup), limits.setup);
    if (!set_up)
        co_return std::unexpected(timed_out("RTSP SETUP timed out"));
    if (!*set_up)
        co_return std::unexpected(rtsp_error(set_up->error(), "RTSP SETUP failed"));

    auto playing =
        co_await within(std::move(session).play(telvik::client::PlaySettings{}), limits.play);
    if (!playing)
        co_return std::unexpected(timed_out("RTSP PLAY timed out"));
    if (!*playing)
        co_return std::unexpected(rtsp_error(playing->error(), "RTSP PLAY failed"));

    auto demuxed = std::move(**playing).demuxed();
    if (!demuxed)
        co_return std::unexpected(rtsp_error(demuxed.error(), "failed to start demuxer"));
    co_return VideoStream{.demuxed = std::move(*demuxed),
                          .sps = std::move(sets->sps),
                          .pps = std::move(sets->pps),
                          .pending_keyframe = std::nullopt,
                          .width = width,
                          .height = height};
}

// The turn is held until the stream plays or the opening failed: a playing stream's socket
// is no longer waiting on its camera.
asio::awaitable<Result<VideoStream>> open_in_turn(OpeningGate& gate, const std::string& url,
                                                  std::optional<std::string> user,
                                                  std::optional<std::string> pass,
                                                  const OpenLimits& limits) {
    const OpeningGate::Turn turn = co_await gate.wait(url);
    co_return co_await open_video_inner(url, std::move(user), std::move(pass), limits);
}

std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// After a change the file is written again, but no sooner than this after the last write;
// and anew this often while cameras are known, so that their times stay within the forget
// period after a run that was killed.
constexpr std::chrono::seconds kSaveGap{5};
constexpr std::chrono::minutes kRefreshSaved{5};

// Whether a save failed yet: the first failure is a warning, the later ones debug lines.
std::atomic<bool> save_failed{false};

asio::awaitable<void> save_answered(OpeningGate& gate, std::filesystem::path file, bool refresh) {
    auto contents = gate.to_save(refresh, wall_seconds(), std::chrono::steady_clock::now());
    if (!contents)
        co_return;
    auto job = [file, c = std::move(*contents)] { return answered_cameras::save_to(file, c); };
    const auto failed = co_await platform::runtime::blocking(job);
    if (!failed)
        co_return;
    if (!save_failed.exchange(true))
        LOG_WARN(kLogTarget, "cannot save the cameras known to answer to {}: {}", file.string(),
                 *failed);
    else
        LOG_DEBUG(kLogTarget, "cannot save the cameras known to answer to {}: {}", file.string(),
                  *failed);
}

asio::awaitable<void> keep_answered_saved(std::filesystem::path file) {
    OpeningGate& gate = OpeningGate::get();
    platform::runtime::Waiter waiter(co_await asio::this_coro::executor);
    gate.on_change(waiter.waker());
    const platform::runtime::Clock& clock = platform::runtime::steady_clock();
    auto written = clock.now();
    for (;;) {
        co_await waiter.wait(clock, written + kRefreshSaved);
        if (clock.now() < written + kSaveGap)
            co_await platform::runtime::sleep_until(clock, written + kSaveGap);
        const bool refresh = clock.now() >= written + kRefreshSaved;
        co_await save_answered(gate, file, refresh);
        written = clock.now();
    }
}

}  // namespace

asio::awaitable<Result<VideoStream>> open_video(std::string url, std::optional<std::string> user,
                                                std::optional<std::string> pass,
                                                OpenLimits limits) {
    OpeningGate& gate = OpeningGate::get();
    auto r = co_await open_in_turn(gate, url, std::move(user), std::move(pass), limits);
    gate.note(url, !r.has_value());
    if (!r)
        co_return std::unexpected(scrub_userinfo(std::move(r.error()), url));
    co_return r;
}

asio::awaitable<void> remember_answered_cameras() {
    const std::filesystem::path file = answered_cameras::path();
    auto load = [file] {
        return answered_cameras::load_from(
            file, wall_seconds(), std::chrono::seconds(OpeningGate::kForgetAnsweredAfter).count());
    };
    auto saved = co_await platform::runtime::blocking(load);
    LOG_DEBUG(kLogTarget, "{} cameras known to answer", saved.entries.size());
    OpeningGate::get().remember(std::move(saved), wall_seconds(), std::chrono::steady_clock::now());
    platform::runtime::spawn(keep_answered_saved(file));
}

asio::awaitable<void> save_answered_cameras() {
    co_await save_answered(OpeningGate::get(), answered_cameras::path(), true);
}

asio::awaitable<Result<VideoStream>> open_video(std::string url, std::optional<std::string> user,
                                                std::optional<std::string> pass) {
    co_return co_await open_video(std::move(url), std::move(user), std::move(pass), OpenLimits{});
}

asio::awaitable<Result<std::unique_ptr<FrameSource>>> open_video_source(
    std::string url, std::optional<std::string> user, std::optional<std::string> pass) {
    auto stream = co_await open_video(std::move(url), std::move(user), std::move(pass));
    if (!stream)
        co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<OwnedStreamSource>(std::move(*stream));
}

asio::awaitable<SourceItem> VideoStreamSource::next(const platform::runtime::Clock& clock,
                                                    platform::runtime::Clock::time_point deadline) {
    // The deadline is checked only once what has arrived was read: an item that is already
    // there wins over an expired deadline, and a read that timed out loses nothing.
    auto r = co_await stream_.demuxed.next(clock, deadline);
    if (std::holds_alternative<telvik::client::ReadTimedOut>(r))
        co_return WaitTimedOut{};
    auto& item = std::get<0>(r);
    if (!item)
        co_return StreamEnd{};
    if (!*item)
        co_return StreamError{Error(item->error().display())};
    if (auto* frame = std::get_if<telvik::codec::VideoFrame>(&**item)) {
        co_return SourceFrame{.timestamp = frame->timestamp.timestamp(),
                              .is_random_access_point = frame->is_random_access_point,
                              .data = std::move(frame->data)};
    }
    co_return OtherItem{};
}

}  // namespace event::subscribers::camera::capture
