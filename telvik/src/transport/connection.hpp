#pragma once
// One RTSP connection over TCP: a stream of received messages (each with its position and
// time of receipt) and a sink of messages to send. A thin Asio layer around the codec:
// callers wait for readiness, then poll, which reads without blocking; a read is never raced
// against a timer, so no received byte can be lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "telvik/error.hpp"
#include "transport/codec.hpp"

namespace telvik::transport {

namespace asio = boost::asio;

struct Pending {};
struct EndOfStream {};

// One poll of the receiving side.
using Polled = std::variant<Pending, ReceivedMessage, EndOfStream, error::Error>;
// What the awaiting form gives: a message, the end of the stream, or an error.
using Next = std::variant<ReceivedMessage, EndOfStream, error::Error>;

// The same descriptor registered with `executor`'s context instead; its options (non-blocking,
// low-water mark) stay. Nothing may wait on the socket meanwhile.
template <typename Socket>
void move_socket(Socket& socket, const asio::any_io_executor& executor) {
    if (!socket.is_open() || socket.get_executor() == executor)
        return;
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec)
        return;  // a socket that cannot say what it is stays where it is
    const auto fd = socket.release(ec);
    if (ec)
        return;
    socket = Socket(executor, protocol, fd);
    socket.non_blocking(true, ec);
}

class Connection {
  public:
    static constexpr std::size_t kFlushThreshold = 8192;

    // Resolves a domain name and tries each address in turn; an IP address is used directly
    // (dotted IPv4 is read as decimal octets). Callers make a failure a ConnectError.
    static asio::awaitable<platform::Expected<Connection, error::IoError>> connect(
        asio::any_io_executor executor, std::string host, std::uint16_t port);
    // Wraps a connected stream; fails (closing it) when its addresses can't be read.
    static platform::Expected<Connection, error::IoError> from_stream(asio::ip::tcp::socket stream);

    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;

    const error::ConnectionContext& ctx() const { return codec_.conn_ctx(); }
    // Now, at the end of what was received (for replies that never came).
    error::RtspMessageContext eof_ctx() const { return codec_.eof_ctx(); }
    asio::ip::tcp::socket& socket() { return socket_; }
    // Moves the socket to `executor`'s context (nothing may wait on it).
    void move_to(const asio::any_io_executor& executor) { move_socket(socket_, executor); }

    // Receiving: decodes what is buffered, reading without blocking when it needs more.
    Polled poll_next();
    // Waits until the socket is readable (or has an error or end); poll_next() next.
    asio::awaitable<void> wait_readable();
    // poll_next() and wait_readable() until something other than Pending.
    asio::awaitable<Next> next();

    // Sending: start_send() encodes into the write buffer; flushing writes it out.
    void start_send(const rtsp::msg::OwnedMessage& message);
    // Writes without blocking; nullopt when done, Pending while the socket is full.
    std::variant<std::monostate, Pending, error::Error> poll_flush();
    // Flushes first only when kFlushThreshold or more bytes wait.
    std::variant<std::monostate, Pending, error::Error> poll_ready();
    asio::awaitable<void> wait_writable();
    asio::awaitable<error::Result<void>> flush();
    // start_send() and flush().
    asio::awaitable<error::Result<void>> send(const rtsp::msg::OwnedMessage& message);

    // The socket's receive low-water mark: the socket counts as readable only once that many
    // bytes wait. Batched reads raise it; wait_readable() puts it back to 1 first, since an
    // awaited reply is short and must not wait for more. Kept as it was when the system refuses.
    void set_receive_low_water(int bytes);
    int receive_low_water() const { return low_water_; }

    std::size_t write_buffered() const { return wbuf_.size() - wstart_; }
    // Bytes received so far, decoded or not.
    std::uint64_t received() const { return codec_.received(); }

  private:
    Connection(asio::ip::tcp::socket socket, error::ConnectionContext ctx);
    error::Error read_error(error::IoError source) const;

    asio::ip::tcp::socket socket_;
    Codec codec_;
    std::vector<std::uint8_t> wbuf_;
    std::size_t wstart_ = 0;
    bool eof_ = false;
    bool done_ = false;
    int low_water_ = 1;
};

// "010.0.0.1" as 10.0.0.1: four decimal octets, leading zeros allowed.
std::optional<asio::ip::address_v4> parse_dotted_decimal(std::string_view host);

}  // namespace telvik::transport
