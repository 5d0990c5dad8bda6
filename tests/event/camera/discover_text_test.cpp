// The pure parts of camera discovery: probe text, replies, scopes, element texts, subnets and
// environment numbers. Nothing here touches a network.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <optional>
#include <string>

#include "event/subscribers/camera/discover/discover.hpp"
#include "platform/json/write.hpp"

namespace {

namespace d = event::subscribers::camera::discover;
using std::nullopt;
using std::optional;
using std::string;

TEST(DiscoverText, ProbeEnvelopeIsTheFixedTextWithTheMessageId) {
    const string p = d::probe_envelope(0xABCDEFu);
    EXPECT_EQ(p.size(), 604u + 6);
    EXPECT_EQ(p.substr(0, 299 + 6 + 7),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
              "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
              "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
              "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n<e:Header>\n"
              "<w:MessageID>uuid:abcdef</w:Mes");
    EXPECT_TRUE(
        p.ends_with("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>\n"
                    "</e:Body>\n</e:Envelope>"));
    EXPECT_EQ(p.find('\r'), string::npos);
    EXPECT_EQ(d::probe_envelope(0).size(), 605u);
    // The full 128-bit range is written without leading zeros.
    const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 15;
    EXPECT_NE(d::probe_envelope(big).find("uuid:1000000000000000000000000f<"), string::npos);
    EXPECT_EQ(d::kDeviceInformationRequest.size(), 203u);
}

string reply(const string& inner) {
    return "<e:Envelope xmlns:e=\"x\" xmlns:d=\"y\"><e:Body><d:ProbeMatches><d:ProbeMatch>" +
           inner + "</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

TEST(DiscoverText, ProbeMatchRecords) {
    struct Case {
        string reply;
        optional<string> record;  // JSON of the record
    };
    const Case cases[] = {
        {reply("<d:Scopes>a/name/My+Cam b/hardware/HW%2F1</d:Scopes>"
               "<d:XAddrs> http://10.0.0.9:8080/onvif  http://10.0.0.10/ </d:XAddrs>"),
         R"({"ip":"10.0.0.9","name":"My Cam","model":"HW%2F1","onvif_xaddr":"http://10.0.0.9:8080/onvif","discovery_method":"onvif","open_ports":[]})"},
        // Any prefix or none; texts of several elements appended; comments do not split.
        {reply("<XAddrs>http://10.0.0.1<!--c-->/a</XAddrs><x:Scopes>s/name/A</x:Scopes>"
               "<y:Scopes>%20B</y:Scopes>"),
         R"({"ip":"10.0.0.1","name":"A B","onvif_xaddr":"http://10.0.0.1/a","discovery_method":"onvif","open_ports":[]})"},
        // Case matters; an empty-element XAddrs carries nothing.
        {reply("<d:xaddrs>http://10.0.0.1/</d:xaddrs>"), nullopt},
        {reply("<d:XAddrs/>http://10.0.0.1/"), nullopt},
        // Userinfo stays out of the record; the host is what follows the last '@' of the
        // authority, as the device information request reads the same text.
        {reply("<d:XAddrs>http://user@10.0.0.3/</d:XAddrs>"),
         R"({"ip":"10.0.0.3","onvif_xaddr":"http://10.0.0.3/","discovery_method":"onvif","open_ports":[]})"},
        {reply("<d:XAddrs>http://admin:Pw7xQz9k@10.99.0.7/onvif/device_service</d:XAddrs>"),
         R"({"ip":"10.99.0.7","onvif_xaddr":"http://10.99.0.7/onvif/device_service","discovery_method":"onvif","open_ports":[]})"},
        {reply("<d:XAddrs>http://10.99.0.9:80@admin:Pw7xQz9k@10.99.0.9/onvif</d:XAddrs>"),
         R"({"ip":"10.99.0.9","onvif_xaddr":"http://10.99.0.9/onvif","discovery_method":"onvif","open_ports":[]})"},
        {reply("<d:XAddrs>http://ad/min:Pw7x@Qz9k@10.99.0.8:8080/onvif?a=b@c</d:XAddrs>"),
         R"({"ip":"10.99.0.8","onvif_xaddr":"http://10.99.0.8:8080/onvif?a=b@c","discovery_method":"onvif","open_ports":[]})"},
        {reply("<d:XAddrs>http://[fe80::1]:80/x</d:XAddrs>"),
         R"({"ip":"[fe80::1]","onvif_xaddr":"http://[fe80::1]:80/x","discovery_method":"onvif","open_ports":[]})"},
        {reply("<d:XAddrs>urn:uuid:1</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs>http:///x</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs>not a url</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs></d:XAddrs>"), nullopt},
        {"<a><d:XAddrs>http://10.0.0.4/</d:XAddrs><d:Scopes>x/name/Cut",
         R"({"ip":"10.0.0.4","onvif_xaddr":"http://10.0.0.4/","discovery_method":"onvif","open_ports":[]})"},
        {"garbage", nullopt},
        // Escapes that decode to no host the URL standard accepts: no record.
        {reply("<d:XAddrs>http://%ff%fe/onvif</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs>http://cam%00era/onvif</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs>http://cam%20era/onvif</d:XAddrs>"), nullopt},
        {reply("<d:XAddrs>http://caf%C3%A9/onvif</d:XAddrs>"),
         R"({"ip":"café","onvif_xaddr":"http://caf%C3%A9/onvif","discovery_method":"onvif","open_ports":[]})"},
        // Peer texts are bounded: an address over the bound is no record, a value is left out.
        {reply("<d:XAddrs>http://10.0.0.5/" + string(d::kMaxPeerField, 'a') + "</d:XAddrs>"),
         nullopt},
        {reply("<d:Scopes>x/name/" + string(d::kMaxPeerField + 1, 'n') + " x/hardware/" +
               string(d::kMaxPeerField, 'h') + "</d:Scopes><d:XAddrs>http://10.0.0.6/</d:XAddrs>"),
         R"({"ip":"10.0.0.6","model":")" + string(d::kMaxPeerField, 'h') +
             R"(","onvif_xaddr":"http://10.0.0.6/","discovery_method":"onvif","open_ports":[]})"},
        // Entities a reply declares are never expanded.
        {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"10.0.0.7/\">]>" +
             reply("<d:XAddrs>http://&e;</d:XAddrs>"),
         nullopt},
    };
    for (const auto& c : cases) {
        const auto got = d::parse_probe_match(c.reply);
        if (!c.record) {
            EXPECT_FALSE(got) << c.reply;
            continue;
        }
        ASSERT_TRUE(got) << c.reply;
        EXPECT_EQ(platform::json::dump(qelvor_core::models::camera::to_value(*got)), *c.record);
    }
}

TEST(DiscoverText, ScopeValues) {
    struct Case {
        string scopes;
        string key;
        optional<string> value;
    };
    const Case cases[] = {
        {"onvif://x/type/video onvif://x/name/Front+Door%20Cam", "/name/", "Front Door Cam"},
        {"onvif://x/name/ onvif://x/name/Later", "/name/", "Later"},
        {"onvif://x/name/A%2FB", "/name/", "A%2FB"},
        {"a/name/b/name/c", "/name/", "b/name/c"},
        {"\xE2\x80\x83"
         "a/hardware/H\xC2\xA0"
         "b/name/N",
         "/hardware/", "H"},
        {"", "/name/", nullopt},
        {"onvif://x/location/y", "/name/", nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d::scope_value(c.scopes, c.key), c.value) << c.scopes;
}

TEST(DiscoverText, ElementTextAndDeviceInformation) {
    struct Case {
        string xml;
        string name;
        optional<string> text;
    };
    const Case cases[] = {
        {"<a><t:Model> M1 </t:Model><Model>M2</Model></a>", "Model", "M1"},
        // An element without text before its first inner tag does not end the search.
        {"<a><Model></Model><Model><x/>M3</Model></a>", "Model", "M3"},
        {"<a><Model><b>in</b></Model><Model>M4</Model></a>", "Model", "M4"},
        {"<a><Model><!--c--><![CDATA[z]]>M5</Model></a>", "Model", "M5"},
        {"<a><model>m</model></a>", "Model", nullopt},
        {"<a><Model>M6", "Model", nullopt},
        {"<a><Model>x &bad; y</Model></a>", "Model", nullopt},
        {"<!DOCTYPE a [<!ENTITY m \"M7\">]><a><Model>&m;</Model></a>", "Model", nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d::xml_text(c.xml, c.name), c.text) << c.xml;

    EXPECT_EQ(d::read_device_information("<r><Model>Only</Model></r>"),
              (d::DeviceInformation{nullopt, "Only", nullopt, nullopt}));
    EXPECT_EQ(d::read_device_information("<r><Fault>no</Fault></r>"), nullopt);
    EXPECT_EQ(d::read_device_information("<r><Manufacturer>A</Manufacturer><Model>B</Model>"
                                         "<FirmwareVersion>C</FirmwareVersion>"
                                         "<SerialNumber>D</SerialNumber></r>"),
              (d::DeviceInformation{"A", "B", "C", "D"}));
    // A value over the bound is left out, the others kept.
    EXPECT_EQ(d::read_device_information("<r><Manufacturer>" + string(d::kMaxPeerField + 1, 'm') +
                                         "</Manufacturer><Model>" + string(d::kMaxPeerField, 'o') +
                                         "</Model></r>"),
              (d::DeviceInformation{nullopt, string(d::kMaxPeerField, 'o'), nullopt, nullopt}));
    EXPECT_EQ(d::read_device_information("<r><Manufacturer>" + string(d::kMaxPeerField + 1, 'm') +
                                         "</Manufacturer></r>"),
              nullopt);
}

TEST(DiscoverText, DeviceAddressesOfTheAgentsOwnHostAreRefused) {
    const auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
    const std::vector<boost::asio::ip::address> own{a("192.168.7.2"), a("fe80::1234%1"),
                                                    a("2001:db8::7")};
    struct Case {
        const char* address;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.254.3.4", true},
        {"0.0.0.0", true},
        {"0.1.2.3", true},
        {"224.0.0.1", true},
        {"239.255.255.250", true},
        {"192.168.7.2", true},
        {"::1", true},
        {"::", true},
        {"ff02::1", true},
        {"fe80::1234", true},
        {"2001:db8::7", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:192.168.7.2", true},
        {"192.168.7.3", false},
        {"169.254.10.20", false},
        {"10.0.0.1", false},
        {"fe80::1235", false},
        {"2001:db8::8", false},
        {"::ffff:192.168.7.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d::refused_device_address(a(c.address), own), c.refused) << c.address;
    EXPECT_FALSE(d::refused_device_address(a("192.168.7.2"), {}));
}

// Half of what the process can spare, whatever the concurrency asked for.
TEST(DiscoverText, DescriptorBudgetIsHalfOfTheSpareDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::size_t open = static_cast<std::size_t>(saved.rlim_cur) - d::spare_descriptors();
    rlimit lower = saved;
    lower.rlim_cur = static_cast<rlim_t>(open + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const std::size_t spare = d::spare_descriptors();
    const std::size_t per_one = d::descriptor_budget(1);
    const std::size_t per_three = d::descriptor_budget(3);
    lower.rlim_cur = static_cast<rlim_t>(open);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const std::size_t none = d::descriptor_budget(1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(spare, 200u);
    EXPECT_EQ(per_one, 100u);
    EXPECT_EQ(per_three, 33u);
    EXPECT_EQ(none, 1u);
}

TEST(DiscoverText, SubnetBases) {
    struct Case {
        string subnet;
        optional<string> base;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1"},
        {"10.1.2.3/16", "10.1.2"},
        {"  10.0.0.5 \t", "10.0.0"},
        {"\xE2\x80\x83"
         "10.0.0.5",
         "10.0.0"},
        {"10.0.0", "10.0.0"},
        {"10.0.0.x.y", "10.0.0"},
        // Leading zeros are decimal, never octal; written back without them.
        {"192.168.010.0/24", "192.168.10"},
        {"010.000.001", "10.0.1"},
        {"+10.0.0.1", nullopt},
        {"10.-1.0.1", nullopt},
        {"10.0", nullopt},
        {"10.0.300.1", nullopt},
        {"10..0.1", nullopt},
        {"", nullopt},
        {"/24", nullopt},
        {"1 0.0.0.1", nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d::subnet_base(c.subnet), c.base) << c.subnet;
}

TEST(DiscoverText, EnvironmentNumbers) {
    struct Case {
        optional<string> value;
        optional<std::uint64_t> number;
    };
    const Case cases[] = {
        {"48", 48},
        {"+48", 48},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", nullopt},
        {"48 ", nullopt},
        {" 48", nullopt},
        {"-1", nullopt},
        {"+", nullopt},
        {"", nullopt},
        {"1e3", nullopt},
        {"\xFF", nullopt},
        {nullopt, nullopt},
    };
    const char* name = "QELVOR_TEST_DISCOVER_NUMBER";
    for (const auto& c : cases) {
        if (c.value)
            ::setenv(name, c.value->c_str(), 1);
        else
            ::unsetenv(name);
        EXPECT_EQ(d::env_usize(name), c.number) << c.value.value_or("(unset)");
    }
    ::unsetenv(name);
}

TEST(DiscoverText, CamerasLenReadsOnlyAnUnsignedCount) {
    EXPECT_EQ(d::cameras_len(nlohmann::ordered_json::parse(R"({"discovered_count":3})")), 3u);
    for (const char* v : {R"({"discovered_count":-1})", R"({"discovered_count":"3"})", "{}", "[]",
                          R"({"discovered_count":1.5})"})
        EXPECT_EQ(d::cameras_len(nlohmann::ordered_json::parse(v)), 0u) << v;
}

}  // namespace
