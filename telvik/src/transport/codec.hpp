#pragma once
// The receive side of an RTSP connection without I/O: a receive buffer run through the
// reader. Received bodies are slices of the buffer they arrived in, never copied: a buffer
// is frozen (made shared and immutable) when a message with a body completes in it, and
// only the partial message after it moves on to a fresh buffer.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "rtsp/parse.hpp"
#include "telvik/context.hpp"
#include "telvik/error.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::transport {

struct ReceivedMessage {
    error::RtspMessageContext ctx;
    rtsp::msg::OwnedMessage msg;
};

struct NeedMore {};

class Codec {
  public:
    static constexpr std::size_t kInitialCapacity = 8192;

    explicit Codec(error::ConnectionContext conn_ctx,
                   std::uint64_t max_message_size = rtsp::parse::kDefaultMaxMessageSize);

    const error::ConnectionContext& conn_ctx() const { return conn_ctx_; }

    // Free space to receive into (at least what the reader asked for); then commit the count.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t n);
    // Copies bytes in (tests and benchmarks; the connection reads into prepare()).
    void append(std::span<const std::uint8_t> bytes);

    // One message, NeedMore, or an RtspFramingError (after which the codec is done).
    std::variant<NeedMore, ReceivedMessage, error::Error> decode();

    // Bytes waiting in the buffer, not yet consumed by the reader.
    std::size_t buffered() const { return (frozen_.size() - frozen_at_) + (len_ - start_); }
    // Total bytes received: the reader's position plus what waits in the buffer.
    std::uint64_t received() const { return parser_.stream_pos() + buffered(); }
    // A message was begun but is not complete (consumed lines or buffered bytes).
    bool mid_message() const { return parser_.in_message() || buffered() > 0; }
    // Context for "now" at the end of what was received.
    error::RtspMessageContext eof_ctx() const;

  private:
    void reserve_free(std::size_t n);
    // Reads the clocks for the bytes just received.
    void stamp_arrival();
    ReceivedMessage make_message(rtsp::parse::Message& m, platform::Bytes body,
                                 std::uint64_t pos) const;

    error::ConnectionContext conn_ctx_;
    rtsp::parse::Parser parser_;
    // A frozen buffer whose bytes from frozen_at_ on are unconsumed; decoded before anything else.
    platform::Bytes frozen_;
    std::size_t frozen_at_ = 0;
    // When the bytes of the latest read arrived: the receive time of every message decoded
    // from then on (a message's time is that of the read that completed it).
    error::WallTime rx_wall_;
    error::Instant rx_mono_;
    // The growable buffer being received into: [start_, len_) is unconsumed.
    std::vector<std::uint8_t> work_;
    std::size_t start_ = 0;
    std::size_t len_ = 0;
    // Bytes the reader said it needs before it can say anything new (a body being collected).
    std::size_t wanted_ = 0;
};

}  // namespace telvik::transport
