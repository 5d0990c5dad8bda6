#include "transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <charconv>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace telvik::transport {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

error::SocketAddr to_addr(const asio::ip::tcp::endpoint& e) {
    return {e.address(), e.port()};
}

}  // namespace

std::optional<asio::ip::address_v4> parse_dotted_decimal(std::string_view host) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= host.size() || host[i] != '.')
                return std::nullopt;
            ++i;
        }
        const std::size_t begin = i;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9')
            ++i;
        if (i == begin || i - begin > 3)
            return std::nullopt;
        unsigned v = 0;
        std::from_chars(host.data() + begin, host.data() + i, v);
        if (v > 255)
            return std::nullopt;
        bytes[static_cast<std::size_t>(part)] = static_cast<unsigned char>(v);
    }
    if (i != host.size())
        return std::nullopt;
    return asio::ip::address_v4(bytes);
}

Connection::Connection(asio::ip::tcp::socket socket, error::ConnectionContext ctx)
    : socket_(std::move(socket)), codec_(std::move(ctx)) {
    wbuf_.reserve(8192);
}

platform::Expected<Connection, error::IoError> Connection::from_stream(
    asio::ip::tcp::socket stream) {
    const auto wall = error::WallTime::now();
    boost::system::error_code ec;
    const auto local = stream.local_endpoint(ec);
    if (!ec) {
        const auto peer = stream.remote_endpoint(ec);
        if (!ec) {
            stream.non_blocking(true, ec);
            if (!ec)
                return Connection(std::move(stream), {to_addr(local), to_addr(peer), wall});
        }
    }
    boost::system::error_code ignored;
    stream.close(ignored);
    return std::unexpected(error::IoError::from_boost(ec));
}

asio::awaitable<platform::Expected<Connection, error::IoError>> Connection::connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    if (auto v4 = parse_dotted_decimal(h)) {
        endpoints.emplace_back(*v4, port);
    } else if (auto v6 = asio::ip::make_address_v6(std::string(h), ec); !ec) {
        endpoints.emplace_back(v6, port);
    } else {
        asio::ip::tcp::resolver resolver(executor);
        auto [rec, results] =
            co_await resolver.async_resolve(std::string(h), std::to_string(port), kAwait);
        if (rec)
            co_return std::unexpected(error::IoError::from_boost(rec));
        for (const auto& r : results)
            endpoints.push_back(r.endpoint());
        if (endpoints.empty())
            co_return std::unexpected(error::IoError::custom(error::IoErrorKind::InvalidInput,
                                                             "could not resolve to any address"));
    }
    boost::system::error_code last;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket socket(executor);
        auto [cec] = co_await socket.async_connect(ep, kAwait);
        if (!cec)
            co_return from_stream(std::move(socket));
        LOG_DEBUG("telvik", "connect to {} failed: {}", to_display(to_addr(ep)), cec.message());
        last = cec;
    }
    co_return std::unexpected(error::IoError::from_boost(last));
}

error::Error Connection::read_error(error::IoError source) const {
    return error::RtspReadError{ctx(), codec_.eof_ctx(), std::move(source)};
}

Polled Connection::poll_next() {
    if (done_)
        return EndOfStream{};
    for (;;) {
        auto d = codec_.decode();
        if (auto* m = std::get_if<ReceivedMessage>(&d))
            return std::move(*m);
        if (auto* e = std::get_if<error::Error>(&d)) {
            done_ = true;
            return std::move(*e);
        }
        if (eof_) {
            done_ = true;
            // A message the reader had begun is not a clean end, even when none of its bytes
            // are still buffered.
            if (codec_.mid_message())
                return read_error(
                    error::IoError::custom(error::IoErrorKind::Other, "bytes remaining on stream"));
            return EndOfStream{};
        }
        auto space = codec_.prepare();
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return Pending{};
        if (ec == asio::error::eof) {
            eof_ = true;
            continue;
        }
        if (ec) {
            done_ = true;
            return read_error(error::IoError::from_boost(ec));
        }
        codec_.commit(n);
    }
}

void Connection::set_receive_low_water(int bytes) {
    if (bytes == low_water_)
        return;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
        low_water_ = bytes;
}

asio::awaitable<void> Connection::wait_readable() {
    set_receive_low_water(1);
    // Errors and hang-ups make the socket readable too; the next poll reports them.
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
}

asio::awaitable<Next> Connection::next() {
    for (;;) {
        auto p = poll_next();
        if (auto* m = std::get_if<ReceivedMessage>(&p))
            co_return std::move(*m);
        if (std::holds_alternative<EndOfStream>(p))
            co_return EndOfStream{};
        if (auto* e = std::get_if<error::Error>(&p))
            co_return std::move(*e);
        co_await wait_readable();
    }
}

void Connection::start_send(const rtsp::msg::OwnedMessage& message) {
    if (wstart_ > 0 && wstart_ == wbuf_.size()) {
        wbuf_.clear();
        wstart_ = 0;
    }
    message.write(wbuf_);
}

std::variant<std::monostate, Pending, error::Error> Connection::poll_flush() {
    while (wstart_ < wbuf_.size()) {
        boost::system::error_code ec;
        const std::size_t n =
            socket_.write_some(asio::buffer(wbuf_.data() + wstart_, wbuf_.size() - wstart_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return Pending{};
        if (ec)
            return error::Error(error::WriteError{ctx(), error::IoError::from_boost(ec)});
        if (n == 0)
            return error::Error(error::WriteError{
                ctx(), error::IoError::custom(error::IoErrorKind::WriteZero,
                                              "failed to write frame to transport")});
        wstart_ += n;
    }
    wbuf_.clear();
    wstart_ = 0;
    return std::monostate{};
}

std::variant<std::monostate, Pending, error::Error> Connection::poll_ready() {
    if (write_buffered() >= kFlushThreshold)
        return poll_flush();
    return std::monostate{};
}

asio::awaitable<void> Connection::wait_writable() {
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kAwait);
}

asio::awaitable<error::Result<void>> Connection::flush() {
    for (;;) {
        auto r = poll_flush();
        if (std::holds_alternative<std::monostate>(r))
            co_return error::Result<void>{};
        if (auto* e = std::get_if<error::Error>(&r))
            co_return std::unexpected(std::move(*e));
        co_await wait_writable();
    }
}

asio::awaitable<error::Result<void>> Connection::send(const rtsp::msg::OwnedMessage& message) {
    start_send(message);
    co_return co_await flush();
}

}  // namespace telvik::transport
