#pragma once
// A pair of local UDP sockets on an even port and the next odd one, for RTP and RTCP.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <functional>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "telvik/error.hpp"

namespace telvik {

using platform::Fd;

// Blocking sockets bound to (ip, rtp_port) and (ip, rtp_port + 1).
struct UdpPair {
    static constexpr std::uint32_t kMinPort = 5000;
    static constexpr std::uint32_t kMaxPort = 65000;  // exclusive
    static constexpr int kTries = 10;

    std::uint16_t rtp_port = 0;
    Fd rtp_socket;
    Fd rtcp_socket;

    // Random even ports in [5000, 65000), up to 10 tries past ports in use.
    static platform::Expected<UdpPair, error::IoError> for_ip(const boost::asio::ip::address& ip);
    // The same with the 32-bit random draws supplied (tests).
    static platform::Expected<UdpPair, error::IoError> for_ip_with(
        const boost::asio::ip::address& ip, const std::function<std::uint32_t()>& draw);
};

// Uniform in [0, range) from 32-bit draws, rejecting the biased zone.
std::uint32_t uniform_below(std::uint32_t range, const std::function<std::uint32_t()>& draw);

}  // namespace telvik

namespace telvik::transport {

// The same sockets, non-blocking and registered with the runtime.
struct UdpPair {
    std::uint16_t rtp_port = 0;
    boost::asio::ip::udp::socket rtp_socket;
    boost::asio::ip::udp::socket rtcp_socket;

    static platform::Expected<UdpPair, error::IoError> for_ip(boost::asio::any_io_executor executor,
                                                              const boost::asio::ip::address& ip);
    static platform::Expected<UdpPair, error::IoError> from_blocking(
        boost::asio::any_io_executor executor, const boost::asio::ip::address& ip,
        telvik::UdpPair pair);
};

}  // namespace telvik::transport
