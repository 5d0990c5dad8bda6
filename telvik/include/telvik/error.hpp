#pragma once
// The RTSP client's error value: fourteen kinds with exact display texts, each carrying the
// contexts of the failure. Shared and immutable; cheap to copy and safe to pass between threads.
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/context.hpp"
#include "telvik/rtsp/msg.hpp"

namespace telvik::error {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    Other,
};
const char* io_error_kind_name(IoErrorKind kind);

// An I/O error: one from the operating system (shown by its text) or one of our own.
class IoError {
  public:
    static IoError from_code(std::error_code code);
    static IoError from_boost(const boost::system::error_code& code);
    static IoError from_errno(int err) { return from_code({err, std::system_category()}); }
    static IoError custom(IoErrorKind kind, std::string text);

    IoErrorKind kind() const { return kind_; }
    // The operating system's error number, or 0 for our own errors.
    int os_code() const { return os_code_; }

    void fmt_display(std::string& out) const { out += text_; }
    // Os { code: 111, kind: ConnectionRefused, message: "..." } or Custom { kind: .., error: ".." }
    void fmt_debug(std::string& out) const;

  private:
    IoErrorKind kind_ = IoErrorKind::Other;
    int os_code_ = 0;
    std::string text_;
};

struct InvalidArgument {
    std::string text;
};
struct RtspFramingError {
    ConnectionContext conn_ctx;
    RtspMessageContext msg_ctx;
    std::string description;
};
struct RtspResponseError {
    ConnectionContext conn_ctx;
    RtspMessageContext msg_ctx;
    rtsp::msg::Method method;
    std::uint32_t cseq;
    rtsp::msg::StatusCode status;
    std::string description;
};
struct RtspUnassignedChannelError {
    ConnectionContext conn_ctx;
    RtspMessageContext msg_ctx;
    std::uint8_t channel_id;
    platform::Bytes data;
};
struct PacketError {
    ConnectionContext conn_ctx;
    StreamContext stream_ctx;
    PacketContext pkt_ctx;
    std::size_t stream_id;
    std::string description;
};
struct RtpPacketError {
    ConnectionContext conn_ctx;
    StreamContext stream_ctx;
    PacketContext pkt_ctx;
    std::size_t stream_id;
    std::uint32_t ssrc;
    std::uint16_t sequence_number;
    std::string description;
};
struct ConnectError {
    IoError source;
};
struct RtspReadError {
    ConnectionContext conn_ctx;
    RtspMessageContext msg_ctx;
    IoError source;
};
struct UdpRecvError {
    ConnectionContext conn_ctx;
    StreamContext stream_ctx;
    WallTime when;
    IoError source;
};
struct WriteError {
    ConnectionContext conn_ctx;
    IoError source;
};
struct FailedPrecondition {
    std::string text;
};
struct Internal {
    platform::Error error;
};
struct Timeout {};
struct Unsupported {
    std::string text;
};

using ErrorInt =
    std::variant<InvalidArgument, RtspFramingError, RtspResponseError, RtspUnassignedChannelError,
                 PacketError, RtpPacketError, ConnectError, RtspReadError, UdpRecvError, WriteError,
                 FailedPrecondition, Internal, Timeout, Unsupported>;

class Error {
  public:
    template <typename Kind>
    requires std::is_constructible_v<ErrorInt, Kind&&> Error(Kind kind)
        : inner_(std::make_shared<const ErrorInt>(std::move(kind))) {}

    const ErrorInt& kind() const { return *inner_; }
    template <typename Kind>
    const Kind* as() const {
        return std::get_if<Kind>(inner_.get());
    }

    void fmt_display(std::string& out) const;
    // The derived form of the kind, e.g. InvalidArgument("x") or Timeout.
    void fmt_debug(std::string& out) const;
    std::string display() const { return to_display(*this); }

  private:
    std::shared_ptr<const ErrorInt> inner_;
};

template <typename T>
using Result = platform::Expected<T, Error>;

}  // namespace telvik::error
