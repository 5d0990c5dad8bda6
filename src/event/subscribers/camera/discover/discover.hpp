#pragma once
// Camera discovery: one WS-Discovery probe, a TCP connect scan of one /24, and ONVIF device
// information for the cameras that answered the probe. The command handler itself is declared
// in event/subscribers/camera/commands.hpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/camera.hpp"
#include "platform/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace event::subscribers::camera::discover {

using qelvor_core::models::camera::DiscoveredCamera;

inline constexpr std::string_view kTarget = "event::subscribers::camera::discover";
inline constexpr std::string_view kMulticastAddress = "239.255.255.250";
inline constexpr std::uint16_t kMulticastPort = 3702;

// Bounds on what the network can make a run hold or take.
inline constexpr std::uint64_t kMaxListenSecs = 300;
inline constexpr std::size_t kMaxProbeRecords = 1024;
inline constexpr std::size_t kMaxConcurrent = 1024;
inline constexpr std::size_t kMaxDeviceInformationBody = 64 * 1024;
// Any one text a peer gives us (a device address, a scope value, an ONVIF value); a longer one
// is no camera's: an address over it gives no record, a value over it is left out.
inline constexpr std::size_t kMaxPeerField = 2 * 1024;
// The "cameras" list as JSON text, so a reply fits one MQTT message with room to spare; the
// records after the first one that does not fit are left out and counted in "omitted_count".
inline constexpr std::size_t kMaxReportBytes = 512 * 1024;
// The ONVIF phase lasts at most the listen time and this long, whatever is still unasked.
inline constexpr std::chrono::seconds kDeviceInformationPhaseGrace{30};
// Descriptors one ONVIF request may hold (its socket and a resolver's pair).
inline constexpr std::size_t kDescriptorsPerRequest = 3;

inline constexpr std::uint64_t kDefaultListenSecs = 5;
inline constexpr std::size_t kDefaultConcurrent = 48;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{1500};
inline constexpr std::chrono::milliseconds kRetryPause{150};
inline constexpr std::chrono::seconds kDeviceInformationTimeout{3};
inline const std::vector<std::uint16_t> kDefaultPorts{554, 80, 8000, 8554};

// --- WS-Discovery -------------------------------------------------------------------------

// The Probe for dn:NetworkVideoTransmitter, message id from the current time.
std::string probe_envelope();
// Same with a given count of nanoseconds since the epoch (the message id).
std::string probe_envelope(unsigned __int128 nanos_since_epoch);

// A record from one ProbeMatch reply: none without a first XAddrs URL that names a host.
std::optional<DiscoveredCamera> parse_probe_match(std::string_view reply);

// The rest of the first white-space-separated piece holding `key` with something after it,
// "%20" and "+" read as blanks.
std::optional<std::string> scope_value(std::string_view scopes, std::string_view key);

// Trimmed text of the first element with that local name whose text precedes any tag in it.
std::optional<std::string> xml_text(std::string_view xml, std::string_view local_name);

// Sends one probe and listens for `listen_secs` (at most kMaxListenSecs); records ordered by ip.
// Fails only when the socket cannot be bound or the probe cannot be sent.
boost::asio::awaitable<platform::Result<std::vector<DiscoveredCamera>>> ws_discover(
    std::uint64_t listen_secs);

// A device address without user name and password: everything between "://" and the last '@'
// before any '?' or '#' goes (a password may hold '/', and several '@' name one host only).
std::string xaddr_without_userinfo(std::string_view address);

// The host of a device address as the URL standard serialises it (IP literals in brackets,
// names in ASCII lower case); none when the text is no URL with a host.
std::optional<std::string> device_address_host(std::string_view address);

// --- subnet and scan ---------------------------------------------------------------------

// The first three octets of an IPv4 subnet text ("192.168.1.0/24" -> "192.168.1"), each read
// as a decimal number (leading zeros allowed and dropped, no sign) and written back in decimal.
std::optional<std::string> subnet_base(std::string_view subnet);
// The base of the first IPv4 interface address outside 127/8.
std::optional<std::string> detect_subnet_base();
// An unsigned decimal environment value ("+" allowed), none when unset or anything else.
std::optional<std::uint64_t> env_usize(const char* name);

// Open ports per address, ascending, addresses ordered by text.
using ScanResult = std::map<std::string, std::vector<std::uint16_t>>;

// Every host 1..254 of the base on every port (two connects, a pause between them), at most
// `max_concurrent` connects or pauses at once, and never more than descriptor_budget(1).
// Never fails; a base that is not a.b.c scans nothing.
boost::asio::awaitable<ScanResult> scan_subnet(std::string base, std::vector<std::uint16_t> ports,
                                               std::chrono::milliseconds connect_timeout,
                                               std::size_t max_concurrent);

// Descriptors the process can spare now: the soft limit less those open.
std::size_t spare_descriptors();
// How many tasks holding `per_task` descriptors each may run at once: half of what the process
// can spare, so the rest of the agent keeps the other half; at least 1.
std::size_t descriptor_budget(std::size_t per_task);

// --- ONVIF ------------------------------------------------------------------------------

inline constexpr std::string_view kDeviceInformationRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
    "<s:Body><GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body>\n"
    "</s:Envelope>";

struct DeviceInformation {
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<std::string> firmware_version;
    std::optional<std::string> serial_number;
    friend bool operator==(const DeviceInformation&, const DeviceInformation&) = default;
};

// The four values from a GetDeviceInformation answer body; none when it holds none of them.
std::optional<DeviceInformation> read_device_information(std::string_view body);

// Whether a device address may not be asked: the agent's own host (loopback, the unspecified
// address, one of `own`, the interfaces' addresses) or a multicast group. IPv4-mapped IPv6
// addresses count as their IPv4 address.
bool refused_device_address(const boost::asio::ip::address& address,
                            const std::vector<boost::asio::ip::address>& own);
// The addresses of this host's interfaces, loopback included; empty when they cannot be listed.
std::vector<boost::asio::ip::address> own_addresses();

// Unauthenticated GetDeviceInformation to an http or https device address; none on any failure.
// The host (every address its name resolves to) must not be refused_device_address; a redirect
// is followed only to the same host; the whole exchange ends 3 s after it starts.
boost::asio::awaitable<std::optional<DeviceInformation>> get_device_information(std::string xaddr);

// --- command ----------------------------------------------------------------------------

// The tasks of one phase (the scan, the device information), on the runtime's own executor
// rather than the caller's strand so they spread over its threads; those still running when
// the phase is left are aborted.
class Workers {
  public:
    // `make(w)` gives the callable that makes worker w's task.
    template <typename F>
    Workers(boost::asio::any_io_executor here, std::size_t count, const F& make) {
        if (auto* rt = platform::runtime::Runtime::current(); rt && rt->runs(here))
            here = rt->executor();
        handles_.reserve(count);
        for (std::size_t w = 0; w < count; ++w)
            handles_.push_back(platform::runtime::spawn(here, make(w)));
    }
    ~Workers() {
        for (const auto& h : handles_)
            h.abort();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    boost::asio::awaitable<void> join_all() const {
        for (const auto& h : handles_)
            co_await h.join();
    }

  private:
    std::vector<platform::runtime::TaskHandle> handles_;
};

// "discovered_count" when it holds an unsigned integer, else 0.
std::size_t cameras_len(const nlohmann::ordered_json& result);

}  // namespace event::subscribers::camera::discover
