#include "telvik/error.hpp"

#include <boost/system/system_category.hpp>

#include <iterator>

#include "telvik/hex.hpp"

namespace telvik::error {

namespace {

auto out_it(std::string& s) {
    return std::back_inserter(s);
}

IoErrorKind kind_of(int err) {
    switch (err) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EADDRINUSE:
            return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoErrorKind::AddrNotAvailable;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace

const char* io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound:
            return "NotFound";
        case IoErrorKind::PermissionDenied:
            return "PermissionDenied";
        case IoErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoErrorKind::ConnectionReset:
            return "ConnectionReset";
        case IoErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case IoErrorKind::NotConnected:
            return "NotConnected";
        case IoErrorKind::AddrInUse:
            return "AddrInUse";
        case IoErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case IoErrorKind::BrokenPipe:
            return "BrokenPipe";
        case IoErrorKind::WouldBlock:
            return "WouldBlock";
        case IoErrorKind::InvalidInput:
            return "InvalidInput";
        case IoErrorKind::InvalidData:
            return "InvalidData";
        case IoErrorKind::TimedOut:
            return "TimedOut";
        case IoErrorKind::WriteZero:
            return "WriteZero";
        case IoErrorKind::Interrupted:
            return "Interrupted";
        case IoErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoErrorKind::Other:
            return "Other";
    }
    return "Other";
}

IoError IoError::from_code(std::error_code code) {
    IoError e;
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        e.os_code_ = code.value();
        e.kind_ = kind_of(code.value());
    }
    e.text_ = code.message();
    return e;
}

IoError IoError::from_boost(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category())
        return from_code({code.value(), std::system_category()});
    return custom(IoErrorKind::Other, code.message());
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
    IoError e;
    e.kind_ = kind;
    e.text_ = std::move(text);
    return e;
}

void IoError::fmt_debug(std::string& out) const {
    if (os_code_ != 0) {
        fmt::format_to(out_it(out), "Os {{ code: {}, kind: {}, message: ", os_code_,
                       io_error_kind_name(kind_));
        debug_str(out, text_);
        out += " }";
    } else {
        fmt::format_to(out_it(out), "Custom {{ kind: {}, error: ", io_error_kind_name(kind_));
        debug_str(out, text_);
        out += " }";
    }
}

void Error::fmt_display(std::string& out) const {
    auto it = out_it(out);
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, InvalidArgument>) {
                fmt::format_to(it, "Invalid argument: {}", k.text);
            } else if constexpr (std::is_same_v<K, RtspFramingError>) {
                fmt::format_to(it, "RTSP framing error: {}\n\nconn: {}\nmsg: {}", k.description,
                               k.conn_ctx, k.msg_ctx);
            } else if constexpr (std::is_same_v<K, RtspResponseError>) {
                fmt::format_to(it, "{} response to {} CSeq={}: {}\n\nconn: {}\nmsg: {}",
                               k.status.code(), k.method.as_str(), k.cseq, k.description,
                               k.conn_ctx, k.msg_ctx);
            } else if constexpr (std::is_same_v<K, RtspUnassignedChannelError>) {
                fmt::format_to(it,
                               "Received interleaved data on unassigned channel {}: \n{:?}\n\n"
                               "conn: {}\nmsg: {}",
                               k.channel_id, hex::LimitedHex{k.data.span(), 64}, k.conn_ctx,
                               k.msg_ctx);
            } else if constexpr (std::is_same_v<K, PacketError>) {
                fmt::format_to(it, "{}\n\nconn: {}\nstream: {}\npkt: {}", k.description, k.conn_ctx,
                               k.stream_ctx, k.pkt_ctx);
            } else if constexpr (std::is_same_v<K, RtpPacketError>) {
                fmt::format_to(it, "{}\n\nconn: {}\nstream: {}\nssrc: {:08x}\nseq: {}\npkt: {}",
                               k.description, k.conn_ctx, k.stream_ctx, k.ssrc, k.sequence_number,
                               k.pkt_ctx);
            } else if constexpr (std::is_same_v<K, ConnectError>) {
                fmt::format_to(it, "Unable to connect to RTSP server: {}", k.source);
            } else if constexpr (std::is_same_v<K, RtspReadError>) {
                fmt::format_to(it, "Error reading from RTSP peer: {}\n\nconn: {}\nmsg: {}",
                               k.source, k.conn_ctx, k.msg_ctx);
            } else if constexpr (std::is_same_v<K, UdpRecvError>) {
                fmt::format_to(it, "Error receiving UDP packet: {}\n\nconn: {}\nstream: {}\nat: {}",
                               k.source, k.conn_ctx, k.stream_ctx, k.when);
            } else if constexpr (std::is_same_v<K, WriteError>) {
                fmt::format_to(it, "Error writing to RTSP peer: {}\n\nconn: {}", k.source,
                               k.conn_ctx);
            } else if constexpr (std::is_same_v<K, FailedPrecondition>) {
                fmt::format_to(it, "Failed precondition: {}", k.text);
            } else if constexpr (std::is_same_v<K, Internal>) {
                fmt::format_to(it, "Internal error: {}", k.error.display());
            } else if constexpr (std::is_same_v<K, Timeout>) {
                out += "Timeout";
            } else {
                static_assert(std::is_same_v<K, Unsupported>);
                fmt::format_to(it, "Unsupported: {}", k.text);
            }
        },
        *inner_);
}

void Error::fmt_debug(std::string& out) const {
    auto it = out_it(out);
    auto str = [&out](std::string_view s) { debug_str(out, s); };
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, InvalidArgument>) {
                out += "InvalidArgument(";
                str(k.text);
                out += ')';
            } else if constexpr (std::is_same_v<K, RtspFramingError>) {
                fmt::format_to(it,
                               "RtspFramingError {{ conn_ctx: {:?}, msg_ctx: {:?}, description: ",
                               k.conn_ctx, k.msg_ctx);
                str(k.description);
                out += " }";
            } else if constexpr (std::is_same_v<K, RtspResponseError>) {
                fmt::format_to(it,
                               "RtspResponseError {{ conn_ctx: {:?}, msg_ctx: {:?}, method: {:?}, "
                               "cseq: {}, status: {:?}, description: ",
                               k.conn_ctx, k.msg_ctx, k.method, k.cseq, k.status);
                str(k.description);
                out += " }";
            } else if constexpr (std::is_same_v<K, RtspUnassignedChannelError>) {
                fmt::format_to(it,
                               "RtspUnassignedChannelError {{ conn_ctx: {:?}, msg_ctx: {:?}, "
                               "channel_id: {}, data: ",
                               k.conn_ctx, k.msg_ctx, k.channel_id);
                rtsp::msg::debug_bytes(out, k.data.span());
                out += " }";
            } else if constexpr (std::is_same_v<K, PacketError>) {
                fmt::format_to(it,
                               "PacketError {{ conn_ctx: {:?}, stream_ctx: {:?}, pkt_ctx: {:?}, "
                               "stream_id: {}, description: ",
                               k.conn_ctx, k.stream_ctx, k.pkt_ctx, k.stream_id);
                str(k.description);
                out += " }";
            } else if constexpr (std::is_same_v<K, RtpPacketError>) {
                fmt::format_to(it,
                               "RtpPacketError {{ conn_ctx: {:?}, stream_ctx: {:?}, pkt_ctx: {:?}, "
                               "stream_id: {}, ssrc: {}, sequence_number: {}, description: ",
                               k.conn_ctx, k.stream_ctx, k.pkt_ctx, k.stream_id, k.ssrc,
                               k.sequence_number);
                str(k.description);
                out += " }";
            } else if constexpr (std::is_same_v<K, ConnectError>) {
                fmt::format_to(it, "ConnectError({:?})", k.source);
            } else if constexpr (std::is_same_v<K, RtspReadError>) {
                fmt::format_to(it,
                               "RtspReadError {{ conn_ctx: {:?}, msg_ctx: {:?}, source: {:?} }}",
                               k.conn_ctx, k.msg_ctx, k.source);
            } else if constexpr (std::is_same_v<K, UdpRecvError>) {
                fmt::format_to(it,
                               "UdpRecvError {{ conn_ctx: {:?}, stream_ctx: {:?}, when: {:?}, "
                               "source: {:?} }}",
                               k.conn_ctx, k.stream_ctx, k.when, k.source);
            } else if constexpr (std::is_same_v<K, WriteError>) {
                fmt::format_to(it, "WriteError {{ conn_ctx: {:?}, source: {:?} }}", k.conn_ctx,
                               k.source);
            } else if constexpr (std::is_same_v<K, FailedPrecondition>) {
                out += "FailedPrecondition(";
                str(k.text);
                out += ')';
            } else if constexpr (std::is_same_v<K, Internal>) {
                out += "Internal(";
                str(k.error.alternate());
                out += ')';
            } else if constexpr (std::is_same_v<K, Timeout>) {
                out += "Timeout";
            } else {
                out += "Unsupported(";
                str(k.text);
                out += ')';
            }
        },
        *inner_);
}

}  // namespace telvik::error
