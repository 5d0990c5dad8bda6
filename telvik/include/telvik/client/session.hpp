#pragma once
// An RTSP session with a camera, from DESCRIBE to TEARDOWN.
//
//     auto s = co_await Session<Described>::describe(url, std::move(options));
//     setup the first H.264 video stream over TCP, play, then read frames:
//     co_await s->setup(i, SetupSettings{});
//     auto playing = co_await std::move(*s).play(PlaySettings{});
//     auto demuxed = std::move(*playing).demuxed();
//     while (auto item = co_await demuxed->next()) { ... }  // nullopt: end of stream
//
// A session has no task of its own: every read, keepalive and reply to the server happens
// while the caller awaits next(). Dropping a session (in any state) tears the server session
// down in a detached background task.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/runtime/clock.hpp"
#include "telvik/client/options.hpp"
#include "telvik/client/play.hpp"
#include "telvik/client/presentation.hpp"
#include "telvik/client/stream.hpp"
#include "telvik/codec.hpp"
#include "telvik/error.hpp"
#include "telvik/rtcp.hpp"
#include "telvik/rtp.hpp"

namespace telvik::client {

enum class RtpTransport { Tcp, Udp };

struct SetupSettings {
    RtpTransport transport = RtpTransport::Tcp;
    std::optional<codec::FrameFormat> frame_format;
};

// Session states.
struct Described {
    platform::Bytes sdp;  // the DESCRIBE body as received
};
struct Playing {};

struct SessionInner;
// Dropping the inner state starts the background TEARDOWN.
struct SessionInnerDrop {
    void operator()(SessionInner* inner) const;
};
using SessionInnerPtr = std::unique_ptr<SessionInner, SessionInnerDrop>;

// One item of a playing session: an accepted RTP packet or RTCP compound packet.
using SessionItem =
    std::variant<telvik::rtp::InboundRtpPacket, telvik::rtcp::ReceivedCompoundPacket>;

template <typename State>
class Session;

template <>
class Session<Described> {
  public:
    // Connects to the URL's host and port (554 by default) and sends DESCRIBE. No time limit
    // of its own: callers wrap it in one. `clock` drives keepalives and the TEARDOWN schedule.
    static boost::asio::awaitable<error::Result<Session>> describe(
        boost::urls::url url, SessionOptions options,
        const platform::runtime::Clock& clock = platform::runtime::steady_clock());

    const std::vector<Stream>& streams() const;
    const Presentation& presentation() const;
    const platform::Bytes& sdp() const { return state_.sdp; }

    // Sets up stream `stream_i` (an index into streams()). The session stays usable after a
    // failure.
    boost::asio::awaitable<error::Result<void>> setup(std::size_t stream_i, SetupSettings settings);
    // Plays every set-up stream; consumes the session (a failure drops it, tearing it down).
    boost::asio::awaitable<error::Result<Session<Playing>>> play(PlaySettings settings) &&;

    Session(SessionInnerPtr inner, Described state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

  private:
    SessionInnerPtr inner_;
    Described state_;
};

class Demuxed;

// Nothing arrived before the read deadline; nothing was lost, a later read goes on.
struct ReadTimedOut {};

template <>
class Session<Playing> {
  public:
    explicit Session(SessionInnerPtr inner);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    const std::vector<Stream>& streams() const;

    // The next packet; nullopt when the server closed the connection.
    boost::asio::awaitable<std::optional<error::Result<SessionItem>>> next();
    // As next(), but gives up at `deadline` on `clock`. What has already arrived is returned
    // even when the deadline has passed.
    boost::asio::awaitable<std::variant<std::optional<error::Result<SessionItem>>, ReadTimedOut>>
    next(const platform::runtime::Clock& clock, platform::runtime::Clock::time_point deadline);
    // Frames instead of packets; fails when a set-up stream has no depacketizer.
    error::Result<Demuxed> demuxed() &&;
    // Moves the session's I/O, and the TEARDOWN when it is dropped, to `executor`'s context.
    // Call between reads, with no read of the session in progress.
    void move_to(const boost::asio::any_io_executor& executor);

    SessionInner& inner() { return *inner_; }

  private:
    SessionInnerPtr inner_;
};

// Frames (and RTCP compound packets) of a playing session.
class Demuxed {
  public:
    explicit Demuxed(Session<Playing> session) : session_(std::move(session)) {}

    // The next item; nullopt at the end of the stream.
    boost::asio::awaitable<std::optional<error::Result<codec::CodecItem>>> next();
    // As next(), but gives up at `deadline` on `clock` (see Session::next).
    boost::asio::awaitable<
        std::variant<std::optional<error::Result<codec::CodecItem>>, ReadTimedOut>>
    next(const platform::runtime::Clock& clock, platform::runtime::Clock::time_point deadline);
    const std::vector<Stream>& streams() const { return session_.streams(); }
    // See Session<Playing>::move_to.
    void move_to(const boost::asio::any_io_executor& executor) { session_.move_to(executor); }

  private:
    enum class State { Receiving, Pulling, Ended };
    Session<Playing> session_;
    State state_ = State::Receiving;
    std::size_t pulling_ = 0;
    // A failed push, given once the frames its packet finished before failing are out.
    std::optional<error::Error> push_error_;
};

}  // namespace telvik::client
