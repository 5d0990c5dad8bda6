#pragma once
// Incremental RTSP/1.0 message reader: a pure state machine over fed bytes (no I/O).
// Each feed returns one complete message (request, response or interleaved data frame),
// "incomplete" with a size hint, or a parse error naming the grammar elements at fault.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "rtsp/inputs.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::rtsp::parse {

// Largest accepted message, head and body together; also bounds a head still being read.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 1 << 20;

struct Invalid {
    std::vector<const char*> context;  // grammar names, innermost first
    std::uint64_t pos = 0;
    std::optional<std::string> source;  // display text of the causing error

    // "byte {pos}: outer > inner: source" or "byte {pos}: (no context)".
    void fmt_display(std::string& out) const;
    void fmt_debug(std::string& out) const;
};

struct Incomplete {
    std::size_t hint = 0;  // further bytes known to be needed; 0 when unknown
};

using FeedError = std::variant<Incomplete, Invalid>;

struct DataHead {
    std::uint8_t channel_id = 0;
};

// A complete message; its body borrows the last bytes consumed from the input.
struct Message {
    std::variant<msg::Request, msg::Response, DataHead> head;
    std::span<const std::uint8_t> body;
};

Invalid invalid(const char* name);
Invalid invalid_err(const char* name, std::string source);
// Adds an enclosing grammar name to an Invalid; Incomplete passes through.
FeedError context(FeedError e, const char* name);

// "Content-Length" of the headers (0 when absent) as an unsigned decimal number.
platform::Expected<std::uint64_t, Invalid> content_length(const msg::Headers& headers);

class Parser {
  public:
    explicit Parser(std::uint64_t max_message_size = kDefaultMaxMessageSize)
        : max_message_size_(max_message_size) {}

    // On Incomplete the cursor has advanced only over complete start and header lines now
    // held by the reader: call again with the unconsumed bytes and any that follow. After
    // Invalid the reader must not be used again.
    platform::Expected<Message, FeedError> feed(inputs::Contiguous& in);

    std::uint64_t stream_pos() const { return stream_pos_; }
    std::uint64_t max_message_size() const { return max_message_size_; }
    // A message is in progress whose start line or header lines were already consumed.
    bool in_message() const { return !std::holds_alternative<StartState>(state_); }

  private:
    struct StartState {};
    struct HeadState {
        std::variant<msg::Request, msg::Response> head;
        std::uint64_t consumed;
    };
    struct BodyState {
        std::variant<msg::Request, msg::Response, DataHead> head;
        std::uint64_t expected;
    };
    // What earlier calls already learned about the partial element at one stream position,
    // so that bytes fed one at a time are scanned once, not once per call.
    struct Memo {
        std::uint64_t elem_pos = UINT64_MAX;
        std::size_t empties = 0;   // bytes of empty lines known to precede the start line
        std::size_t a = SIZE_MAX;  // first found position (method end / colon)
        std::size_t b = SIZE_MAX;  // second found position (URI end / value start)
        std::size_t scanned = 0;   // bytes searched without a hit by the search in progress
    };

    using Step = std::optional<FeedError>;  // nullopt: progress made, go on

    platform::Expected<Message, FeedError> feed_inner(inputs::Contiguous& in,
                                                      std::size_t call_start);
    Step start_line(inputs::Contiguous& in, std::size_t call_start);
    Step status_line(inputs::Contiguous& in, std::size_t begin);
    Step request_line(inputs::Contiguous& in, std::size_t begin);
    Step more_start(inputs::Contiguous& in, std::size_t begin, const char* kind) const;
    Step header_line(inputs::Contiguous& in, std::size_t call_start);
    Step end_of_head();
    Memo& memo_at(std::uint64_t elem_pos);

    std::variant<StartState, HeadState, BodyState> state_;
    std::uint64_t max_message_size_;
    std::uint64_t stream_pos_ = 0;
    Memo memo_;
};

}  // namespace telvik::rtsp::parse
