#include "transport/udp_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace telvik {

std::uint32_t uniform_below(std::uint32_t range, const std::function<std::uint32_t()>& draw) {
    std::uint64_t m = std::uint64_t{draw()} * range;
    auto low = static_cast<std::uint32_t>(m);
    if (low < range) {
        const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
        while (low < threshold) {
            m = std::uint64_t{draw()} * range;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

namespace {

platform::Expected<Fd, error::IoError> bind_udp(const boost::asio::ip::address& ip,
                                                std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (ip.is_v4()) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        const auto b = ip.to_v4().to_bytes();
        std::memcpy(&sa->sin_addr, b.data(), b.size());
        len = sizeof(sockaddr_in);
        family = AF_INET;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        const auto b = ip.to_v6().to_bytes();
        std::memcpy(&sa->sin6_addr, b.data(), b.size());
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    }
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return std::unexpected(error::IoError::from_errno(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return std::unexpected(error::IoError::from_errno(errno));
    return fd;
}

std::uint32_t thread_draw() {
    // Held on the heap: a generator's 5 kB in thread-local storage would be zeroed on every
    // thread the process starts, most of which never draw.
    thread_local std::unique_ptr<std::mt19937> rng;
    if (!rng)
        rng = std::make_unique<std::mt19937>(std::random_device{}());
    return static_cast<std::uint32_t>((*rng)());
}

}  // namespace

platform::Expected<UdpPair, error::IoError> UdpPair::for_ip(const boost::asio::ip::address& ip) {
    return for_ip_with(ip, thread_draw);
}

platform::Expected<UdpPair, error::IoError> UdpPair::for_ip_with(
    const boost::asio::ip::address& ip, const std::function<std::uint32_t()>& draw) {
    for (int i = 0; i < kTries; ++i) {
        const std::uint32_t r = kMinPort + uniform_below(kMaxPort - kMinPort, draw);
        const auto rtp_port = static_cast<std::uint16_t>(r & ~1u);
        auto rtp = bind_udp(ip, rtp_port);
        if (!rtp) {
            if (rtp.error().kind() != error::IoErrorKind::AddrInUse)
                return std::unexpected(rtp.error());
            LOG_TRACE("telvik", "Try {}/{}: unable to bind RTP addr {}", i, kTries,
                      to_display(error::SocketAddr{ip, rtp_port}));
            continue;
        }
        const auto rtcp_port = static_cast<std::uint16_t>(rtp_port + 1);
        auto rtcp = bind_udp(ip, rtcp_port);
        if (!rtcp) {
            if (rtcp.error().kind() != error::IoErrorKind::AddrInUse)
                return std::unexpected(rtcp.error());
            LOG_TRACE("telvik", "Try {}/{}: unable to bind RTCP addr {}", i, kTries,
                      to_display(error::SocketAddr{ip, rtcp_port}));
            continue;  // the RTP socket closes here
        }
        return UdpPair{rtp_port, std::move(*rtp), std::move(*rtcp)};
    }
    return std::unexpected(error::IoError::custom(
        error::IoErrorKind::AddrInUse,
        fmt::format("Unable to find even/odd pair in {}:{}..{} after {} tries", ip.to_string(),
                    kMinPort, kMaxPort, kTries)));
}

}  // namespace telvik

namespace telvik::transport {

platform::Expected<UdpPair, error::IoError> UdpPair::for_ip(boost::asio::any_io_executor executor,
                                                            const boost::asio::ip::address& ip) {
    auto pair = telvik::UdpPair::for_ip(ip);
    if (!pair)
        return std::unexpected(pair.error());
    return from_blocking(std::move(executor), ip, std::move(*pair));
}

platform::Expected<UdpPair, error::IoError> UdpPair::from_blocking(
    boost::asio::any_io_executor executor, const boost::asio::ip::address& ip,
    telvik::UdpPair pair) {
    const auto protocol = ip.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6();
    boost::asio::ip::udp::socket rtp(executor), rtcp(executor);
    boost::system::error_code ec;
    rtp.assign(protocol, pair.rtp_socket.get(), ec);
    if (ec)
        return std::unexpected(error::IoError::from_boost(ec));
    pair.rtp_socket.release();
    rtcp.assign(protocol, pair.rtcp_socket.get(), ec);
    if (ec)
        return std::unexpected(error::IoError::from_boost(ec));
    pair.rtcp_socket.release();
    rtp.non_blocking(true, ec);
    if (!ec)
        rtcp.non_blocking(true, ec);
    if (ec)
        return std::unexpected(error::IoError::from_boost(ec));
    return UdpPair{pair.rtp_port, std::move(rtp), std::move(rtcp)};
}

}  // namespace telvik::transport
