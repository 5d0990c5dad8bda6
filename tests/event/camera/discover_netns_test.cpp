// Camera discovery on real sockets. Every test here sends a multicast probe, so each runs its
// body in network namespaces of its own (see support/netns.hpp) and is skipped where they
// cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "event/subscribers/camera/commands.hpp"
#include "event/subscribers/camera/discover/discover.hpp"
#include "event/subscribers/support.hpp"
#include "platform/json/write.hpp"
#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace {

namespace asio = boost::asio;
namespace d = event::subscribers::camera::discover;
using test_support::netns::CameraPeer;
using test_support::netns::Loopback;
using test_support::netns::Veth;

// A ProbeMatch as cameras send it; "{xaddrs}" and "{scopes}" filled in.
std::string probe_match(const std::string& xaddrs, const std::string& scopes = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">
<SOAP-ENV:Header><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>
<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>
<wsa:EndpointReference><wsa:Address>urn:uuid:1</wsa:Address></wsa:EndpointReference>
<d:Types>dn:NetworkVideoTransmitter</d:Types>
<d:Scopes>)" +
           scopes +
           R"(</d:Scopes>
<d:XAddrs>)" +
           xaddrs +
           R"(</d:XAddrs>
<d:MetadataVersion>1</d:MetadataVersion>
</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
}

// Sets the variables for the child's life (the child is its own process).
void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// A ProbeMatch behind a DOCTYPE whose entity &e; expands to 7 MiB (see camera_peer.py).
std::string entity_probe_match(const std::string& xaddrs, const std::string& scopes = "") {
    const std::string plain = probe_match(xaddrs, scopes);
    return "{bomb}" + plain.substr(plain.find('\n') + 1);
}

// This process's peak resident size and its private memory now (smaps_rollup), in KiB.
struct Memory {
    long peak_kib = 0;
    long private_kib = 0;
};

long kib_field(const char* file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

Memory memory_now() {
    Memory m;
    m.peak_kib = kib_field("/proc/self/status", "VmHWM");
    m.private_kib = kib_field("/proc/self/smaps_rollup", "Private_Clean") +
                    kib_field("/proc/self/smaps_rollup", "Private_Dirty");
    return m;
}

nlohmann::ordered_json run_discover(std::string payload) {
    platform::runtime::Runtime rt;
    return rt.block_on(d::discover(std::move(payload)));
}

// The command's outcome and how long after its start it came (before the runtime that ran it
// shut down).
struct Answer {
    event::subscribers::HandlerResult result;
    std::chrono::milliseconds after{};
};

asio::awaitable<Answer> timed_command(std::string payload) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string action = "camera_discover";
    auto result = co_await event::subscribers::execute(std::move(action), std::move(payload));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    co_return Answer{std::move(result), after};
}

// The command through the dispatcher, on a thread of its own: a run that outlasts `bound`
// ends this (child) process as a failure instead of holding the suite for its whole length.
Answer run_command_within(const std::string& payload, std::chrono::seconds bound) {
    auto run = std::async(std::launch::async, [payload] {
        platform::runtime::Runtime rt;
        return rt.block_on(timed_command(payload));
    });
    if (run.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "camera_discover did not answer within %llds\n",
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return run.get();
}

TEST(DiscoverProbe, SendsOneFixedProbeAndKeepsTheFirstReplyPerHost) {
    QELVOR_RUN_IN_OWN_NETNS(Loopback{});
    const std::string full =
        probe_match("http://127.0.0.2:8080/onvif/device_service http://[fe80::1]/x",
                    "onvif://www.onvif.org/type/video "
                    "onvif://www.onvif.org/name/Front+Door%20Cam "
                    "onvif://www.onvif.org/hardware/H1");
    const std::string cut = probe_match("http://127.0.0.3/onvif", "onvif://www.onvif.org/name/Cut");
    CameraPeer peer({.probe_replies = std::vector<std::string>{
                         full,
                         // The same host again, another path: the first reply wins.
                         probe_match("http://127.0.0.2/other", "onvif://www.onvif.org/name/Second"),
                         // Cut off after the addresses.
                         cut.substr(0, cut.find("<d:MetadataVersion>") + 5),
                         "this is not XML",
                         probe_match(""),
                         probe_match("urn:uuid:no-host"),
                         probe_match("http://[::1]:81/onvif"),
                         probe_match("http://Camera.LOCAL/onvif"),
                     }});
    const auto t0 = std::chrono::steady_clock::now();
    platform::runtime::Runtime rt;
    auto found = rt.block_on(d::ws_discover(1));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(2500));

    nlohmann::ordered_json got = nlohmann::ordered_json::array();
    for (const auto& c : *found)
        got.push_back(qelvor_core::models::camera::to_value(c));
    EXPECT_EQ(platform::json::dump(got),
              R"([{"ip":"127.0.0.2","name":"Front Door Cam","model":"H1",)"
              R"("onvif_xaddr":"http://127.0.0.2:8080/onvif/device_service",)"
              R"("discovery_method":"onvif","open_ports":[]},)"
              R"({"ip":"127.0.0.3","name":"Cut","onvif_xaddr":"http://127.0.0.3/onvif",)"
              R"("discovery_method":"onvif","open_ports":[]},)"
              R"({"ip":"[::1]","onvif_xaddr":"http://[::1]:81/onvif",)"
              R"("discovery_method":"onvif","open_ports":[]},)"
              R"({"ip":"camera.local","onvif_xaddr":"http://Camera.LOCAL/onvif",)"
              R"("discovery_method":"onvif","open_ports":[]}])");

    const auto probes = peer.probes();
    ASSERT_EQ(probes.size(), 1u);
    const std::string text = probes[0].at("text");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("uuid:([0-9a-f]+)<"))) << text;
    EXPECT_NE(m[1].str().front(), '0');
    std::string expected = d::probe_envelope(0);
    expected.replace(expected.find("uuid:0<") + 5, 1, m[1].str());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(probes[0].at("size").get<std::size_t>(), 604 + m[1].length());
}

TEST(DiscoverProbe, ListenTimeZeroSendsTheProbeAndReturnsAtOnce) {
    QELVOR_RUN_IN_OWN_NETNS(Loopback{});
    CameraPeer peer({.probe_replies = std::vector<std::string>{probe_match("http://127.0.0.2/")}});
    platform::runtime::Runtime rt;
    const auto t0 = std::chrono::steady_clock::now();
    auto found = rt.block_on(d::ws_discover(0));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(found);
    // The peer answers at once: any listen, even the shortest of 1 s, would have taken its reply.
    EXPECT_TRUE(found->empty());
    // And 0 is not read as "not given" (the default listen of 5 s).
    EXPECT_LT(took, std::chrono::seconds(4));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (peer.probes().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(peer.probes().size(), 1u);
}

// A thousand cameras answer at once while every thread of the runtime is busy elsewhere: the
// replies wait in the socket until the reader comes back, none is dropped.
TEST(DiscoverProbe, ABurstOfRepliesOutlastsABusyReader) {
    QELVOR_RUN_IN_OWN_NETNS(Loopback{});
    CameraPeer peer({.probe_replies = std::vector<std::string>{probe_match(
                         "http://127.1.{k_hi}.{k_lo}/onvif", "onvif://www.onvif.org/name/C")},
                     .repeat = 1000});
    platform::runtime::Runtime rt({.worker_threads = 1});
    // Once the probe is out, a job for each thread that may run the runtime (its worker and
    // the caller of block_on) holds it while the burst comes in.
    std::thread holder([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peer.probes().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::size_t i = 0; i <= rt.worker_threads(); ++i)
            asio::post(rt.executor(),
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    });
#ifdef __SANITIZE_ADDRESS__
    // Reading a reply takes a loaded sanitizer build several milliseconds, and what has not
    // been read when the listen time ends is not taken.
    constexpr std::uint64_t kListen = 12;
#else
    constexpr std::uint64_t kListen = 4;
#endif
    auto found = rt.block_on(d::ws_discover(kListen));
    holder.join();
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->size(), 1000u);
}

// Without a multicast route the probe cannot be sent; the scan and the report still run.
TEST(DiscoverCommand, ProbeFailureStillScansAndReports) {
    QELVOR_RUN_IN_OWN_NETNS(Loopback{.multicast_route = false});
    CameraPeer peer({.listen = {"127.0.0.5:8554"}});
    test_support::Backend backend;
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    set_env("QELVOR_CAMERA_DISCOVERY_MAX_CONCURRENT", "254");
    config::set_access_token("tok-1");
    test_support::LogCapture logs("info");

    const auto result =
        run_discover(R"({"subnet":"127.0.0.0/24","ports":[8554],"timeout_secs":1})");
    const std::string cams =
        R"([{"ip":"127.0.0.5","discovery_method":"scan","open_ports":[8554]}])";
    EXPECT_EQ(platform::json::dump(result), R"({"discovered_count":1,"cameras":)" + cams + "}");
    EXPECT_TRUE(logs.contains("WS-Discovery failed: Network is unreachable")) << logs.joined();
    EXPECT_TRUE(logs.contains("scanning subnet 127.0.0.0/24 on ports [8554]"));
    // The scripted backend has no route for it: refused, and the command still answers.
    EXPECT_TRUE(
        logs.contains("failed to report cameras to backend: cameras report failed (404): no route"))
        << logs.joined();

    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("method"), "POST");
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/cameras");
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok-1");
    const auto body = nlohmann::ordered_json::parse(reqs[0].at("body").get<std::string>());
    EXPECT_EQ(platform::json::dump(body.at("cameras")), cams);
    EXPECT_EQ(body.begin().key(), "device_id");
}

// Listen time, subnet and ports: payload, then environment, then defaults; an unreadable payload
// counts as empty; octets are decimal whatever their zeros.
TEST(DiscoverCommand, SettingsComeFromPayloadThenEnvironmentThenDefaults) {
    QELVOR_RUN_IN_OWN_NETNS(Loopback{});
    test_support::Backend backend({.script = {{"default", {{"status", 200}, {"body", "ok"}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    set_env("QELVOR_CAMERA_DISCOVERY_MAX_CONCURRENT", "1016");
    struct Case {
        std::string payload;
        std::optional<std::string> env_subnet;
        std::optional<std::string> env_timeout;
        std::string scan_line;  // the log line of phase 2
        std::chrono::milliseconds min_listen;
    };
    using std::chrono::milliseconds;
    const std::string no_subnet = "could not determine a subnet to scan";
    const Case cases[] = {
        {R"({"timeout_secs":0,"subnet":"127.0.010.0/24","ports":[1]})", "127.1.1.0/24", "8",
         "scanning subnet 127.0.10.0/24 on ports [1]", milliseconds(0)},
        // The environment subnet only when the payload has no subnet at all.
        {R"({"ports":[]})", "127.0.2.0/24", "1", "scanning subnet 127.0.2.0/24 on ports []",
         milliseconds(950)},
        {R"({"subnet":"nonsense","ports":[]})", "127.0.2.0/24", "0", no_subnet, milliseconds(0)},
        {R"({"subnet":"+127.0.0.0","ports":[]})", std::nullopt, "0", no_subnet, milliseconds(0)},
        // A Cred without username makes the whole payload unreadable: defaults and environment.
        {R"({"subnet":"127.0.3.0/24","ports":[2],"timeout_secs":0,"credentials":[{}]})",
         "127.0.4.0/24", "1", "scanning subnet 127.0.4.0/24 on ports [554, 80, 8000, 8554]",
         milliseconds(950)},
        {"not json", std::nullopt, "+0", no_subnet, milliseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        if (c.env_subnet)
            set_env("QELVOR_CAMERA_DISCOVERY_SUBNET", *c.env_subnet);
        else
            ::unsetenv("QELVOR_CAMERA_DISCOVERY_SUBNET");
        if (c.env_timeout)
            set_env("QELVOR_CAMERA_DISCOVERY_TIMEOUT_SECS", *c.env_timeout);
        test_support::LogCapture logs("info");
        // The listen time is up when the probe phase logs what it found (the scan after it
        // takes a loaded sanitizer build seconds).
        std::chrono::steady_clock::duration listened{};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread watch([&] {
            while (!logs.contains("WS-Discovery found") &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
                std::this_thread::sleep_for(milliseconds(2));
            listened = std::chrono::steady_clock::now() - t0;
        });
        const auto result = run_discover(c.payload);
        watch.join();
        EXPECT_TRUE(logs.contains(c.scan_line)) << logs.joined();
        EXPECT_TRUE(logs.contains("WS-Discovery found 0 camera(s)")) << logs.joined();
        EXPECT_GE(listened, c.min_listen);
        // A listen time from the wrong source is the default 5 s or the environment's 8 s.
        EXPECT_LT(listened, c.min_listen + milliseconds(3000));
        EXPECT_EQ(platform::json::dump(result), R"({"discovered_count":0,"cameras":[]})");
    }
    EXPECT_EQ(backend.requests().size(), std::size(cases));
}

// Device information for each camera the probe found, each request bounded.
TEST(DiscoverCommand, DeviceInformationFromEachAnswerKind) {
    QELVOR_RUN_IN_OWN_NETNS(
        (Veth{.peer_addresses = {"10.99.0.2/24", "10.99.0.3/24", "10.99.0.4/24", "10.99.0.5/24",
                                 "10.99.0.6/24", "10.99.0.7/24", "10.99.0.8/24", "10.99.0.9/24"}}));
    const auto at = [](int host, const std::string& path) {
        return "http://10.99.0." + std::to_string(host) + ":8080/onvif/" + path;
    };
    CameraPeer peer({.netns = test_support::netns::peer(),
                     .probe_replies =
                         std::vector<std::string>{
                             probe_match(at(2, "full"), "onvif://www.onvif.org/hardware/H1"),
                             probe_match(at(3, "model")),
                             probe_match(at(4, "fault")),
                             probe_match(at(5, "slow")),
                             probe_match(at(6, "huge")),
                             probe_match(at(7, "redirect")),
                             probe_match(at(8, "redirect-file")),
                             probe_match("ftp://10.99.0.9:8080/onvif/full"),
                         },
                     .group_iface = "10.99.0.2",
                     .http = {"0.0.0.0:8080"}});
    test_support::Backend backend({.script = {{"default", {{"status", 201}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    config::set_access_token("tok-2");
    test_support::LogCapture logs("info");

    const auto t0 = std::chrono::steady_clock::now();
    const auto result = run_discover(R"({"timeout_secs":1,"ports":[]})");
    const auto took = std::chrono::steady_clock::now() - t0;
    // The listen time and the slow camera's 3 s; waiting out the phase's grace would take 31 s.
    EXPECT_LT(took, std::chrono::seconds(15));

    const auto cam = [&](int host, const std::string& path, const std::string& fields) {
        return R"({"ip":"10.99.0.)" + std::to_string(host) + R"(",)" + fields +
               R"("onvif_xaddr":")" + at(host, path) +
               R"(","discovery_method":"onvif","open_ports":[]})";
    };
    const std::string info =
        R"("manufacturer":"Acme","model":"Eye 3","firmware":"1.2.3","serial":"SN42",)";
    const std::string cams =
        "[" +
        cam(2, "full",
            R"("manufacturer":"Acme","model":"H1","firmware":"1.2.3","serial":"SN42",)") +
        "," + cam(3, "model", R"("model":"Only Model",)") + "," + cam(4, "fault", "") + "," +
        cam(5, "slow", "") + "," + cam(6, "huge", "") + "," + cam(7, "redirect", info) + "," +
        cam(8, "redirect-file", "") +
        R"(,{"ip":"10.99.0.9","onvif_xaddr":"ftp://10.99.0.9:8080/onvif/full","discovery_method":"onvif","open_ports":[]}])";
    EXPECT_EQ(platform::json::dump(result), R"({"discovered_count":8,"cameras":)" + cams + "}");
    EXPECT_TRUE(logs.contains("reported 8 cameras to backend (http 201)")) << logs.joined();

    const auto reqs = peer.onvif_requests();
    std::vector<std::string> paths;
    for (const auto& r : reqs) {
        paths.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
        if (r.at("method") == "POST") {
            EXPECT_EQ(r.at("body"), std::string(d::kDeviceInformationRequest));
        }
        EXPECT_FALSE(test_support::Backend::header(r, "Authorization").has_value());
        EXPECT_EQ(test_support::Backend::header(r, "Content-Type"),
                  "application/soap+xml; charset=utf-8");
    }
    // The redirect is followed (as a GET, the way 302 is); the one to file: and the ftp address
    // are never requested. The requests run side by side, so in no fixed order.
    EXPECT_THAT(paths, testing::UnorderedElementsAre(
                           "POST /onvif/full", "POST /onvif/model", "POST /onvif/fault",
                           "POST /onvif/slow", "POST /onvif/huge", "POST /onvif/redirect",
                           "GET /onvif/full", "POST /onvif/redirect-file"));
    const auto breqs = backend.requests();
    ASSERT_EQ(breqs.size(), 1u);
    EXPECT_EQ(test_support::Backend::header(breqs[0], "Authorization"), "Bearer tok-2");
    EXPECT_EQ(platform::json::dump(
                  nlohmann::ordered_json::parse(breqs[0].at("body").get<std::string>())["cameras"]),
              cams);
}

// The agent's network: a camera that answers the probe, serves ONVIF and RTSP, and a host with
// only port 8000 open, on a /24 where every other address is silent.
TEST(DiscoverCommand, FindsProbedAndScannedCamerasOnItsSubnet) {
    QELVOR_RUN_IN_OWN_NETNS(Veth{});
    CameraPeer peer(
        {.netns = test_support::netns::peer(),
         .probe_replies = std::vector<std::string>{probe_match(
             "http://10.99.0.7/onvif/device_service", "onvif://www.onvif.org/name/Gate")},
         .group_iface = "10.99.0.7",
         .http = {"10.99.0.7:80"},
         .listen = {"10.99.0.7:554", "10.99.0.8:8000"}});
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    set_env("QELVOR_CAMERA_DISCOVERY_TIMEOUT_SECS", "1");
    set_env("QELVOR_CAMERA_DISCOVERY_CONNECT_TIMEOUT_MS", "300");
    set_env("QELVOR_CAMERA_DISCOVERY_MAX_CONCURRENT", "1016");
    config::set_access_token("tok-3");
    config::set_device_id("dev-9");
    test_support::LogCapture logs("info");

    const auto t0 = std::chrono::steady_clock::now();
    const auto r = subscribers_test::run_execute("camera_discover", "{}");
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string cams =
        R"([{"ip":"10.99.0.7","name":"Gate","manufacturer":"Acme","model":"Eye 3",)"
        R"("firmware":"1.2.3","serial":"SN42","rtsp_url":"rtsp://10.99.0.7:554/",)"
        R"("onvif_xaddr":"http://10.99.0.7/onvif/device_service",)"
        R"("discovery_method":"onvif+scan","open_ports":[80,554]},)"
        R"({"ip":"10.99.0.8","discovery_method":"scan","open_ports":[8000]}])";
    EXPECT_EQ(subscribers_test::outcome_text(r),
              R"({"discovered_count":2,"cameras":)" + cams + "}");
    EXPECT_TRUE(logs.contains("scanning subnet 10.99.0.0/24 on ports [554, 80, 8000, 8554]"))
        << logs.joined();
    // One wave: listen time, two connect time-outs and the pause, the ONVIF answer (about 2 s;
    // a loaded sanitizer build takes up to 4). Waves of the default 48 would take over 13 s.
    EXPECT_LT(took, std::chrono::seconds(9));

    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/cameras");
    EXPECT_EQ(test_support::Backend::header(reqs[0], "Authorization"), "Bearer tok-3");
    EXPECT_EQ(reqs[0].at("body"), R"({"device_id":"dev-9","cameras":)" + cams + "}");
}

// Entities declared by a reply are never expanded, and a host that is no URL host is no
// record: 40 such datagrams and an ONVIF body of the same kind cost no more than a plain run.
TEST(DiscoverCommand, HostileRepliesGiveNoRecordAndCostNoMemory) {
    QELVOR_RUN_IN_OWN_NETNS(Veth{});
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    config::set_device_id("dev-h");
    const std::string payload = R"({"timeout_secs":2,"ports":[]})";
    const auto peer_with = [](std::vector<std::string> replies, int repeat = 1) {
        return std::make_unique<CameraPeer>(
            CameraPeer::Options{.netns = test_support::netns::peer(),
                                .probe_replies = std::move(replies),
                                .group_iface = "10.99.0.7",
                                .http = {"10.99.0.7:8080"},
                                .repeat = repeat});
    };

    std::chrono::steady_clock::duration plain_took{};
    {
        auto plain = peer_with({probe_match("http://10.99.0.7:8080/onvif/full")});
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = subscribers_test::run_execute("camera_discover", payload);
        plain_took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r);
        ASSERT_EQ(d::cameras_len(*r), 1u);
    }
    const Memory plain = memory_now();

    auto hostile = peer_with(
        {entity_probe_match("http://10.99.1.{k_lo}/onvif/&e;", "onvif://www.onvif.org/name/&e;"),
         probe_match("http://%ff%fe/onvif"), probe_match("http://10.99.0.7:8080/onvif/entity")},
        40);
    test_support::LogCapture logs("info");
    const auto answer = run_command_within(payload, std::chrono::seconds(120));
    const auto& r = answer.result;
    const auto took = answer.after;
    const Memory after = memory_now();
    std::printf(
        "plain: peak %ld KiB private %ld KiB, %lld ms; hostile: peak %ld KiB private %ld "
        "KiB, %lld ms\n",
        plain.peak_kib, plain.private_kib,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(plain_took).count()),
        after.peak_kib, after.private_kib, static_cast<long long>(took.count()));

    const std::string cams =
        R"([{"ip":"10.99.0.7","onvif_xaddr":"http://10.99.0.7:8080/onvif/entity",)"
        R"("discovery_method":"onvif","open_ports":[]}])";
    EXPECT_EQ(subscribers_test::outcome_text(r),
              R"({"discovered_count":1,"cameras":)" + cams + "}");
    // About as long as the plain run (the same listen time), with a loaded machine's slack.
    EXPECT_LT(took, plain_took + std::chrono::seconds(3));
    // Both figures count the code pages the hostile run is first to execute. The sanitizer
    // build's code is several times larger, and it keeps what is freed in quarantine, so there
    // both figures grow with all the hostile run allocated, not with what it holds (10.8 MiB
    // seen on a busy machine). One expanded entity is 7 MiB and each of the 40 replies declares
    // one: expanded, they would show as hundreds of MiB.
#ifdef __SANITIZE_ADDRESS__
    constexpr long kBoundKib = 32 * 1024;
#else
    constexpr long kBoundKib = 4 * 1024;
#endif
    EXPECT_LE(after.peak_kib - plain.peak_kib, kBoundKib);
    EXPECT_LE(after.private_kib - plain.private_kib, kBoundKib);
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].at("body"), R"({"device_id":"dev-h","cameras":)" + cams + "}");
    const auto probes = hostile->probes();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(logs.contains("reported 1 cameras to backend (http 200)")) << logs.joined();
}

// Whatever the replies hold, each text a peer gave is bounded and the list fits one message;
// the reply says how many records were left out.
TEST(DiscoverCommand, ReplyFitsOneMessageWhateverTheRepliesHold) {
    QELVOR_RUN_IN_OWN_NETNS(Veth{});
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    // One kind of 60 KB, with texts just within the bounds and padding of small elements; one
    // with texts far beyond them (and no padding, so that enough of both are read within the
    // listen time even by a sanitizer build on a loaded machine).
    const std::string near(1900, 'n');
    std::string padding;
    while (padding.size() < 52'500)
        padding += "<d:Pad>" + std::string(24, 'p') + "</d:Pad>";
    const auto sized = [&](std::string reply) {
        return reply.replace(reply.find("<d:MetadataVersion>"), 0, padding);
    };
    const std::vector<std::string> replies{
        sized(probe_match(
            "ftp://10.60.{k_hi}.{k_lo}/" + near,
            "onvif://www.onvif.org/name/" + near + " onvif://www.onvif.org/hardware/" + near)),
        probe_match("ftp://10.61.{k_hi}.{k_lo}/",
                    "onvif://www.onvif.org/name/" + std::string(5000, 'N') +
                        " onvif://www.onvif.org/hardware/" + std::string(5000, 'H')),
    };
    ASSERT_GT(replies[0].size(), 58'000u);
    ASSERT_LT(replies[1].size(), 65'000u);
#ifdef __SANITIZE_ADDRESS__
    // A sanitizer build on a loaded machine reads a 60 KB reply in up to 70 ms: the replies
    // come slower, or the socket's buffer drops them.
    constexpr int kGapMs = 40;
    const std::string kListen = R"({"timeout_secs":55,"ports":[]})";
#else
    constexpr int kGapMs = 2;
    const std::string kListen = R"({"timeout_secs":10,"ports":[]})";
#endif
    CameraPeer peer({.netns = test_support::netns::peer(),
                     .probe_replies = replies,
                     .group_iface = "10.99.0.7",
                     .repeat = 550,
                     .reply_gap_ms = kGapMs});
    test_support::LogCapture logs("info");
    const Memory before = memory_now();
    const auto answer = run_command_within(kListen, std::chrono::seconds(90));
    const auto& r = answer.result;
    const Memory after = memory_now();
    ASSERT_TRUE(r) << r.error().display();
    const std::string reply = platform::json::dump(*r);
    std::printf("reply %zu bytes; peak %ld -> %ld KiB, private %ld -> %ld KiB\n", reply.size(),
                before.peak_kib, after.peak_kib, before.private_kib, after.private_kib);

    EXPECT_LE(reply.size(), d::kMaxReportBytes + 100);
    const auto& cams = r->at("cameras");
    ASSERT_TRUE(r->contains("omitted_count")) << reply.substr(0, 200);
    EXPECT_EQ(r->at("discovered_count").get<std::size_t>(), cams.size());
    EXPECT_GE(r->at("omitted_count").get<std::size_t>(), 1u);
    EXPECT_LE(cams.size() + r->at("omitted_count").get<std::size_t>(), d::kMaxProbeRecords);
    EXPECT_EQ(std::prev(r->end()).key(), "omitted_count");
    for (const auto& cam : cams) {
        for (const auto& [key, value] : cam.items()) {
            if (value.is_string()) {
                EXPECT_LE(value.get<std::string>().size(), d::kMaxPeerField) << key;
            }
        }
        EXPECT_EQ(cam.contains("name"), cam.at("ip").get<std::string>().starts_with("10.60."));
    }
#ifndef __SANITIZE_ADDRESS__
    // (The address sanitizer's quarantine keeps what is freed: no figure for memory there.)
    EXPECT_LE(after.peak_kib - before.peak_kib, 64 * 1024);
#endif
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_LE(reqs[0].at("body").get<std::string>().size(), d::kMaxReportBytes + 100);
    EXPECT_TRUE(logs.contains("left out of a report over")) << logs.joined();
}

// A peer that accepts connections on one port of every address of a namespace and never
// answers, counting the connections open at once.
class SilentListener {
  public:
    SilentListener(const std::string& netns, std::uint16_t port) {
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, netns, port, &started] { run(netns, port, started); });
        error_ = ready.get();
    }
    ~SilentListener() {
        stop_ = true;
        thread_.join();
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    const std::string& error() const { return error_; }
    std::size_t peak() const { return peak_; }
    std::size_t accepted() const { return accepted_; }

  private:
    void run(const std::string& netns, std::uint16_t port, std::promise<std::string>& started) {
        // Only this thread enters the namespace; its sockets stay there.
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            started.set_value(std::string("cannot enter ") + netns + ": " + std::strerror(errno));
            return;
        }
        ::close(ns);
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(lfd, 4096) != 0) {
            started.set_value(std::string("cannot listen: ") + std::strerror(errno));
            ::close(lfd);
            return;
        }
        started.set_value("");
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        while (!stop_) {
            // The stop flag is looked at every so often; readiness wakes it at once.
            if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
                break;
            for (;;) {
                const int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0)
                    break;
                fds.push_back({c, POLLIN, 0});
                ++accepted_;
            }
            // A connection the agent closed before it opened the next one has its end here
            // already: take every end before counting.
            ::poll(fds.data() + 1, fds.size() - 1, 0);
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0)
                    continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            peak_ = std::max<std::size_t>(peak_, fds.size() - 1);
        }
        for (const auto& p : fds)
            ::close(p.fd);
    }

    std::thread thread_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> accepted_{0};
};

// 1,024 cameras whose device addresses accept and never answer: as many requests run side by
// side as the scan's limit allows, and the phase ends the listen time plus 30 s after it
// began, the cameras not yet asked left as they came.
TEST(DiscoverCommand, DeviceInformationPhaseIsBounded) {
    QELVOR_RUN_IN_OWN_NETNS((Veth{.peer_addresses = {"10.99.0.7/24", "10.97.0.7/32"},
                                  .via_peer = {"10.97.0.7/32", "10.98.0.0/16"},
                                  .peer_local = {"10.98.0.0/16"}}));
    SilentListener silent(test_support::netns::peer(), 8090);
    ASSERT_EQ(silent.error(), "");
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    // Table order: a camera that answers, 1,022 silent ones, one more that answers, last.
    CameraPeer peer({.netns = test_support::netns::peer(),
                     .probe_replies =
                         std::vector<std::string>{
                             probe_match("http://10.97.0.7:8080/onvif/full"),
                             probe_match("http://10.98.{k_hi}.{k_lo}:8090/onvif/full"),
                             probe_match("http://10.99.0.7:8080/onvif/full"),
                         },
                     .group_iface = "10.99.0.7",
                     .http = {"10.97.0.7:8080", "10.99.0.7:8080"},
                     .repeat = 1022,
                     .reply_gap_ms = 1});
    test_support::LogCapture logs("info");
#ifdef __SANITIZE_ADDRESS__
    // A loaded sanitizer build reads a reply in several milliseconds: 1,024 of them take it
    // longer than 4 s, and what is unread when the listen time ends is not taken.
    const int listen = 10;
#else
    const int listen = 4;
#endif
    // The probe's listen time, then the phase's own bound.
    const auto bound = std::chrono::seconds(listen + listen + 30);
    const auto answer = run_command_within(
        R"({"timeout_secs":)" + std::to_string(listen) + R"(,"ports":[]})", bound * 3);
    const auto& r = answer.result;
    const auto took = answer.after;
    ASSERT_TRUE(r);
    std::printf("reply after %lld ms\n", static_cast<long long>(took.count()));
    // The report and a loaded machine's slack.
    EXPECT_LT(took, bound + std::chrono::seconds(5)) << logs.joined();
    const auto& cams = r->at("cameras");
    ASSERT_EQ(cams.size(), 1024u);
    EXPECT_EQ(cams.front().at("ip"), "10.97.0.7");
    EXPECT_EQ(cams.front().value("manufacturer", ""), "Acme");
    EXPECT_EQ(cams.back().at("ip"), "10.99.0.7");
    EXPECT_FALSE(cams.back().contains("manufacturer"));
    EXPECT_TRUE(logs.contains("not asked in time")) << logs.joined();
    const auto asked = peer.onvif_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at("host"), "10.97.0.7");
    // The default limit of 48, far fewer than the silent records.
    EXPECT_EQ(silent.peak(), d::kDefaultConcurrent) << silent.accepted() << " accepted";
}

// A device address whose name server never answers: the look-up counts inside the call's 3 s
// and holds up neither the call nor the runtime's shutdown.
TEST(DiscoverDeviceInformation, LookUpCountsInsideTheCallsTime) {
    QELVOR_RUN_IN_OWN_NETNS(
        (Veth{.via_peer = {"10.99.1.0/24"},
              .peer_silent = {"10.99.1.0/24"},
              .resolv_conf = "nameserver 10.99.1.1\noptions timeout:30 attempts:1\n"}));
    const auto start = std::chrono::steady_clock::now();
    for (const char* xaddr : {"https://stalled-camera.test:8443/onvif/device_service",
                              "http://stalled-camera.test/x"}) {
        const auto info = test_support::run(d::get_device_information(xaddr));
        EXPECT_FALSE(info) << xaddr;
    }
    // The look-ups stall for 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A device address or redirect that names the agent's own host gets no request, whatever form
// the address takes; the record is still reported as it came. A redirect to the same host is
// followed, one to another host is not.
TEST(DiscoverCommand, NeverAsksTheAgentsOwnHost) {
    QELVOR_RUN_IN_OWN_NETNS(
        (Veth{.peer_addresses = {"10.99.0.7/24", "10.99.0.8/24", "10.99.0.9/24"}}));
    // A service of the agent's host on every address, and the backend on loopback.
    CameraPeer local({.http = {"0.0.0.0:8081"}});
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    const std::string token =
        "http://127.0.0.1:" + std::to_string(backend.port()) + "/fleet-devices/event/token";
    const std::vector<std::string> own{
        token,
        "http://127.3.4.5:8081/onvif/full",
        "http://[::1]:8081/onvif/full",
        "http://0.0.0.0:8081/onvif/full",
        "http://[::]:8081/onvif/full",
        "http://10.99.0.1:8081/onvif/full",
        "http://2130706433:8081/onvif/full",
        "http://0x7f.1:8081/onvif/full",
        "http://localhost:8081/onvif/full",
        "http://[::ffff:127.0.0.1]:8081/onvif/full",
        "http://224.0.0.1:8081/onvif/full",
    };
    std::vector<std::string> replies;
    for (const auto& x : own)
        replies.push_back(probe_match(x));
    replies.push_back(probe_match("http://10.99.0.7:8080/onvif/redirect-local"));
    replies.push_back(probe_match("http://10.99.0.8:8080/onvif/redirect"));
    replies.push_back(probe_match("http://10.99.0.9:8080/onvif/redirect-other"));
    CameraPeer lan({.netns = test_support::netns::peer(),
                    .probe_replies = replies,
                    .group_iface = "10.99.0.7",
                    .http = {"0.0.0.0:8080"}});

    const auto answer =
        run_command_within(R"({"timeout_secs":1,"ports":[]})", std::chrono::seconds(60));
    const auto& r = answer.result;
    ASSERT_TRUE(r);
    const auto& cams = r->at("cameras");
    ASSERT_EQ(cams.size(), own.size() + 3) << platform::json::dump(*r);
    for (const auto& cam : cams) {
        const std::string xaddr = cam.at("onvif_xaddr");
        EXPECT_EQ(cam.contains("manufacturer"), xaddr == "http://10.99.0.8:8080/onvif/redirect")
            << xaddr;
    }
    EXPECT_TRUE(local.onvif_requests().empty()) << local.onvif_requests().front().dump();
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("path"), "/fleet-devices/event/cameras");

    std::vector<std::string> asked;
    for (const auto& q : lan.onvif_requests())
        asked.push_back(q.at("method").get<std::string>() + " " +
                        test_support::Backend::header(q, "Host").value_or("") +
                        q.at("path").get<std::string>());
    EXPECT_THAT(asked, testing::UnorderedElementsAre("POST 10.99.0.7:8080/onvif/redirect-local",
                                                     "POST 10.99.0.8:8080/onvif/redirect",
                                                     "GET 10.99.0.8:8080/onvif/full",
                                                     "POST 10.99.0.9:8080/onvif/redirect-other"));
}

// A scan as wide as the agent accepts leaves descriptors for everything else the agent does,
// under a soft limit of 256.
TEST(DiscoverCommand, ScanLeavesDescriptorsForTheRestOfTheAgent) {
    QELVOR_RUN_IN_OWN_NETNS((Veth{.peer_addresses = {"10.99.0.7/24", "10.99.1.7/32"},
                                  .via_peer = {"10.99.1.0/24"},
                                  .peer_silent = {"10.99.1.0/24"}}));
    CameraPeer peer({.netns = test_support::netns::peer(), .listen = {"10.99.1.7:8000"}});
    test_support::Backend backend({.script = {{"default", {{"status", 200}}}}});
    set_env("QELVOR_BACKEND_BASE_URL", backend.base_url());
    set_env("QELVOR_CAMERA_DISCOVERY_MAX_CONCURRENT", "1024");
    set_env("QELVOR_CAMERA_DISCOVERY_CONNECT_TIMEOUT_MS", "300");
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    // Beside the scan, what a snapshot or an upload would need: a few descriptors at a time.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread beside([&] {
        while (!stop) {
            int fds[8];
            for (int& fd : fds) {
                fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0 && errno == EMFILE)
                    ++refused;
            }
            for (int fd : fds) {
                if (fd >= 0)
                    ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto answer = run_command_within(
        R"({"timeout_secs":0,"subnet":"10.99.1.0/24","ports":[8000]})", std::chrono::seconds(60));
    const auto& r = answer.result;
    stop = true;
    beside.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(platform::json::dump(r->at("cameras")),
              R"([{"ip":"10.99.1.7","discovery_method":"scan","open_ports":[8000]}])");
}

}  // namespace
