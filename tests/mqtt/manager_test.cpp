// The connection manager against a real mosquitto on loopback.
#include "mqtt/manager.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "mqtt/async_util.hpp"
#include "mqtt/log_capture.hpp"
#include "support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using mqtt::config::MqttConfig;
using mqtt::error::MqttError;
using mqtt::manager::MessageStream;
using mqtt::manager::MqttConnectionManager;
using mqtt_test::eventually;
using mqtt_test::LogCapture;
using mqtt_test::next_item;
using mqtt_test::run;
using mqtt_test::sleep_for;
using test_support::Mosquitto;
using test_support::MosquittoOptions;
using test_support::Subscriber;
namespace asio = boost::asio;

constexpr const char* kFilter = "/device/dev1/message/up/+/";

MqttConfig config_for(const Mosquitto& broker, std::optional<std::string> password = "pw1") {
    MqttConfig c(broker.uri(), "dev1");
    c.username = "dev1";
    c.password = std::move(password);
    return c;
}

MqttConnectionManager make_manager(MqttConfig config) {
    auto m = MqttConnectionManager::create(std::move(config));
    if (!m)
        throw std::runtime_error(m.error().display());
    return std::move(*m);
}

MosquittoOptions dev1_broker() {
    return {.users = {{"dev1", "pw1"}}};
}

std::string command_topic(std::string_view action) {
    return "/device/dev1/message/up/" + std::string(action) + "/";
}

// Publishes probes on a command topic until one comes out of the stream: proves that the
// command filter is subscribed (again).
asio::awaitable<bool> probe_until_received(const Mosquitto& broker, MessageStream& stream,
                                           std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        broker.publish(command_topic("probe"), "probe", 1);
        auto item = co_await next_item(stream, 200ms);
        while (item) {
            if (*item && (*item)->topic == command_topic("probe"))
                co_return true;
            item = co_await next_item(stream, 50ms);
        }
    }
    co_return false;
}

TEST(MqttManager, ConnectsWithPasswordAndLogs) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    EXPECT_FALSE(manager.is_connected());
    run([&]() -> asio::awaitable<void> {
        auto r = co_await manager.connect();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(manager.client().is_connected());
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_TRUE(logs.contains("INFO  mqtt::manager] Connecting to MQTT broker at " + broker.uri() +
                              " ..."));
    EXPECT_TRUE(logs.contains("INFO  mqtt::manager] Connected to MQTT broker"));
    EXPECT_TRUE(broker.wait_for_log("as dev1 (p2, c1, k30, u'dev1')"));
    for (const auto& line : logs.all())
        EXPECT_EQ(line.find("pw1"), std::string::npos) << line;
}

TEST(MqttManager, ConnectFailures) {
    Mosquitto broker(dev1_broker());
    struct Case {
        const char* name;
        MqttConfig config;
        std::string error;
    };
    MqttConfig unreachable("tcp://127.0.0.1:1", "dev1");
    unreachable.connect_timeout = 2s;
    const Case cases[] = {
        {"wrong password", config_for(broker, "wrong"),
         "MQTT client error: connection refused: not authorized (code 5)"},
        // A user name without a password sends neither: an anonymous login, refused here.
        {"no password", config_for(broker, std::nullopt),
         "MQTT client error: connection refused: not authorized (code 5)"},
        {"unreachable", unreachable, "MQTT client error: TCP/TLS connect failure (code -1)"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto manager = make_manager(c.config);
        run([&]() -> asio::awaitable<void> {
            auto r = co_await manager.connect();
            CO_ASSERT_TRUE(!r.has_value());
            EXPECT_EQ(r.error().kind(), MqttError::Kind::Client) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
            EXPECT_FALSE(manager.is_connected());
        });
        EXPECT_FALSE(logs.contains("Connected to MQTT broker")) << c.name;
    }
    EXPECT_FALSE(broker.log().find("u'dev1'") != std::string::npos);
}

TEST(MqttManager, UserNameWithoutPasswordSendsNeither) {
    // Anonymous clients allowed: a lone user name would be checked and refused, nothing passes.
    Mosquitto broker({.users = {{"dev1", "pw1"}}, .extra_config = {"allow_anonymous true"}});
    auto manager = make_manager(config_for(broker, std::nullopt));
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await manager.connect());
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_TRUE(broker.wait_for_log("as dev1 (p2, c1, k30)."));
    EXPECT_EQ(broker.log().find("u'dev1'"), std::string::npos);
}

TEST(MqttManager, CreateFailsOnUnusableUri) {
    auto m = MqttConnectionManager::create(MqttConfig("foo://127.0.0.1:1883", "dev1"));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().display(), "MQTT client error: Invalid protocol scheme (code -14)");
}

TEST(MqttManager, WhileNotConnectedNothingReachesTheLibrary) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    auto stream = manager.take_stream(8);
    run([&]() -> asio::awaitable<void> {
        auto p = co_await manager.publish("/t", platform::Bytes::copy_from("x"), 1, false);
        CO_ASSERT_TRUE(!p.has_value());
        EXPECT_EQ(p.error().display(), "not connected to broker");
        auto s = co_await manager.subscribe(kFilter, 1);
        CO_ASSERT_TRUE(!s.has_value());
        EXPECT_EQ(s.error().kind(), MqttError::Kind::NotConnected);
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_TRUE(logs.all().empty());
    EXPECT_FALSE(stream.try_receive().has_value());
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

TEST(MqttManager, ReceivesSubscribedMessagesIncludingThoseBeforeTheStreamIsTaken) {
    Mosquitto broker(dev1_broker());
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        // Delivered before anyone takes the stream: kept, in order.
        broker.publish(command_topic("one"), "1", 1);
        broker.publish(command_topic("two"), std::string("2\0two", 5), 0);
        broker.publish(command_topic("three"), "", 1);
        // Forwarded to us ahead of the acknowledgement of a publish of ours that follows them:
        // once it is acknowledged, the library has handed them over.
        CO_ASSERT_TRUE(co_await manager.publish("/device/dev1/message/down/sync/",
                                                platform::Bytes::copy_from("s"), 1, false));
        auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);
        const std::pair<std::string, std::string> expected[] = {
            {command_topic("one"), "1"},
            {command_topic("two"), std::string("2\0two", 5)},
            {command_topic("three"), ""}};
        for (const auto& [topic, payload] : expected) {
            auto item = co_await next_item(stream, 10s);
            CO_ASSERT_TRUE(item.has_value() && item->has_value());
            EXPECT_EQ((*item)->topic, topic);
            EXPECT_EQ((*item)->payload.as_text(), payload);
            EXPECT_FALSE((*item)->retained);
        }
        EXPECT_FALSE(stream.try_receive().has_value());
        // Each later message comes out on its own, not one packet late.
        for (int i = 0; i < 3; ++i) {
            broker.publish(command_topic("later"), std::to_string(i), 1);
            auto item = co_await next_item(stream, 5s);
            CO_ASSERT_TRUE(item && *item);
            EXPECT_EQ((**item).payload.as_text(), std::to_string(i));
            EXPECT_EQ((**item).qos, 1);
        }
        // Other topics are not subscribed.
        broker.publish("/device/dev2/message/up/ps/", "no", 1);
        broker.publish(command_topic("ps") + "extra", "no", 1);
        EXPECT_FALSE(co_await next_item(stream, 300ms));
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

TEST(MqttManager, PublishesWithEachQosAcknowledged) {
    Mosquitto broker(dev1_broker());
    Subscriber sub(broker, {"/device/dev1/message/down/#"}, 2);
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        for (int qos = 0; qos <= 2; ++qos) {
            const std::string payload = std::string("{\"q\":") + std::to_string(qos) + "}\0x";
            auto r = co_await manager.publish("/device/dev1/message/down/heartbeat/",
                                              platform::Bytes::copy_from(payload), qos, false);
            EXPECT_TRUE(r.has_value()) << qos << ": " << (r ? "" : r.error().display());
        }
        auto bad = co_await manager.publish("/t", platform::Bytes(), 3, false);
        CO_ASSERT_TRUE(!bad.has_value());
        EXPECT_EQ(bad.error().display(), "publish failed: Invalid QoS value (code -9)");
        EXPECT_TRUE(co_await manager.disconnect());
    });
    ASSERT_TRUE(sub.wait_for(3));
    const auto got = sub.messages();
    for (int qos = 0; qos <= 2; ++qos) {
        EXPECT_EQ(got[qos].topic, "/device/dev1/message/down/heartbeat/");
        EXPECT_EQ(got[qos].payload, std::string("{\"q\":") + std::to_string(qos) + "}\0x");
        EXPECT_EQ(got[qos].qos, qos);
        EXPECT_FALSE(got[qos].retained);
    }
}

TEST(MqttManager, SubscribeFailures) {
    Mosquitto broker(dev1_broker());
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        // Refused by the library before anything is sent.
        auto bad_utf8 = co_await manager.subscribe("/a/\xff/#", 1);
        CO_ASSERT_TRUE(!bad_utf8.has_value());
        EXPECT_EQ(bad_utf8.error().kind(), MqttError::Kind::Subscribe);
        EXPECT_EQ(bad_utf8.error().topic(), "/a/\xff/#");
        EXPECT_EQ(bad_utf8.error().display(),
                  "subscribe failed for topic '/a/\xff/#': Invalid UTF8 string (code -5)");
        auto bad_qos = co_await manager.subscribe("/a/#", 3);
        CO_ASSERT_TRUE(!bad_qos.has_value());
        EXPECT_EQ(bad_qos.error().display(),
                  "subscribe failed for topic '/a/#': Invalid QoS value (code -9)");
        // A filter the broker rejects: it closes the connection.
        auto rejected = co_await manager.subscribe("/a/#/b", 1);
        CO_ASSERT_TRUE(!rejected.has_value());
        EXPECT_EQ(rejected.error().kind(), MqttError::Kind::Subscribe);
        EXPECT_EQ(rejected.error().display().rfind("subscribe failed for topic '/a/#/b': ", 0), 0u)
            << rejected.error().display();
        platform::discard(co_await manager.disconnect());
    });
}

TEST(MqttManager, ReconnectsAfterBrokerRestartAndSubscribesAgain) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        std::vector<std::string> filters{kFilter};
        std::vector<int> qos{1};
        manager.on_reconnect(std::move(filters), std::move(qos));
        auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);
        // The first connection is not followed by a re-subscription.
        EXPECT_FALSE(logs.contains("Reconnected to broker"));

        for (int round = 1; round <= 2; ++round) {
            broker.restart();
            auto lost = co_await next_item(stream, 10s);
            CO_ASSERT_TRUE(lost.has_value());
            EXPECT_FALSE(lost->has_value()) << "an empty item marks the loss";
            EXPECT_TRUE(co_await eventually([&] { return manager.is_connected(); }, 15s));
            EXPECT_TRUE(co_await eventually([&] {
                return logs.count("Reconnected to broker, resubscribing ...") ==
                       static_cast<std::size_t>(round);
            }));
            EXPECT_TRUE(co_await probe_until_received(broker, stream)) << round;
        }
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

TEST(MqttManager, ResubscribeListsOfDifferentLengthsSubscribeNothing) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        std::vector<std::string> filters{kFilter};
        manager.on_reconnect(std::move(filters), {});
        auto stream = manager.take_stream(16);
        broker.restart();
        EXPECT_TRUE(co_await eventually([&] { return manager.is_connected(); }, 15s));
        EXPECT_TRUE(co_await eventually(
            [&] { return logs.contains("Reconnected to broker, resubscribing ..."); }));
        EXPECT_FALSE(co_await probe_until_received(broker, stream, 1500ms));
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

// Publishes `count` messages "0" .. "count-1" at once through one mosquitto_pub.
void publish_burst(const Mosquitto& broker, const std::string& topic, int first, int count) {
    std::string lines;
    for (int i = first; i < first + count; ++i)
        lines += std::to_string(i) + "\n";
    auto args = broker.client_args();
    args.insert(args.end(), {"-q", "1", "-t", topic, "-l"});
    test_support::mosquitto_detail::run_tool("mosquitto_pub", std::move(args), lines);
}

TEST(MqttManager, FullStreamHoldsMessagesBackWithoutLosingAnyOrTheSession) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    MqttConfig config = config_for(broker);
    // mosquitto ends a session at a whole second at least 1.5 keep-alives (rounded down) after
    // the second of its last packet: with 1 s that can be 0.5 s of silence, before the library's
    // first ping. 2 s is the shortest that leaves the ping its time after a second of silence.
    config.keep_alive = 2s;
    auto manager = make_manager(std::move(config));
    constexpr const char* kWarning =
        "WARN  mqtt::manager] Input stream full. Holding back messages until there is room";
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        auto stream = manager.take_stream(4);
        publish_burst(broker, command_topic("c"), 0, 60);
        // Nobody reads for over two keep-alive periods: the session must stay up meanwhile.
        co_await sleep_for(4500ms);
        EXPECT_TRUE(manager.is_connected());
        EXPECT_EQ(stream.size(), 4u);
        const auto drain_start = std::chrono::steady_clock::now();
        for (int i = 0; i < 60; ++i) {
            auto item = co_await next_item(stream, 5s);
            CO_ASSERT_TRUE(item && *item);  // an empty item would be a lost connection
            EXPECT_EQ((**item).payload.as_text(), std::to_string(i));
            // Publishing (whose acknowledgement the library's receiving thread must read) goes
            // on while messages are held back; so does reading without publishing anything.
            if (i % 3 == 0) {
                auto sent = co_await manager.publish("/device/dev1/down/r",
                                                     platform::Bytes::copy_from("r"), 1, false);
                EXPECT_TRUE(sent.has_value()) << i;
            }
        }
        // Held messages come as soon as there is room, not one per keep-alive answer (2 s apart).
        EXPECT_LT(std::chrono::steady_clock::now() - drain_start, 20s);
        EXPECT_FALSE(co_await next_item(stream, 300ms));
        EXPECT_EQ(logs.count(kWarning), 1u);
        EXPECT_EQ(logs.count("Losing messages"), 0u);

        // A burst that comes a while after the last one warns again. The session is kept busy
        // meanwhile: a silence as long as the keep-alive is the broker's rounding race above.
        for (int i = 0; i < 6; ++i) {
            co_await sleep_for(350ms);
            EXPECT_TRUE(co_await manager.publish("/device/dev1/down/r",
                                                 platform::Bytes::copy_from("r"), 1, false));
        }
        publish_burst(broker, command_topic("c"), 60, 20);
        for (int i = 60; i < 80; ++i) {
            auto item = co_await next_item(stream, 5s);
            CO_ASSERT_TRUE(item && *item);
            EXPECT_EQ((**item).payload.as_text(), std::to_string(i));
        }
        EXPECT_EQ(logs.count(kWarning), 2u);
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

TEST(MqttManager, DisconnectMarksTheStreamAndStaysDisconnected) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        auto stream = manager.take_stream(8);
        EXPECT_TRUE(co_await manager.disconnect());
        EXPECT_FALSE(manager.is_connected());
        auto item = stream.try_receive();
        CO_ASSERT_TRUE(item.has_value());
        EXPECT_FALSE(item->has_value());
        // No automatic reconnection after an own disconnect.
        co_await sleep_for(2500ms);
        EXPECT_FALSE(manager.is_connected());
        EXPECT_FALSE(stream.try_receive().has_value());
        // A second disconnect does nothing.
        EXPECT_TRUE(co_await manager.disconnect());
        EXPECT_FALSE(stream.try_receive().has_value());
    });
    EXPECT_EQ(logs.count("INFO  mqtt::manager] Disconnecting from MQTT broker ..."), 1u);
    EXPECT_EQ(logs.count("INFO  mqtt::manager] Disconnected"), 1u);
    EXPECT_TRUE(broker.wait_for_log("Client dev1 disconnected."));
    EXPECT_EQ(test_support::mosquitto_detail::count_of(broker.log(), "New client connected"), 1u);
}

TEST(MqttManager, ReconnectsWithANewPasswordAfterTheBrokerReloads) {
    Mosquitto broker({.users = {{"dev1", "token-1"}}});
    LogCapture logs;
    auto manager = make_manager(config_for(broker, "token-1"));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        std::vector<std::string> filters{kFilter};
        std::vector<int> qos{1};
        manager.on_reconnect(std::move(filters), std::move(qos));
        auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);

        // The old token stops working: the broker drops the session, automatic reconnection
        // with the old password is refused.
        broker.set_password("dev1", "token-2");
        broker.reload();
        auto lost = co_await next_item(stream, 10s);
        CO_ASSERT_TRUE(lost.has_value());
        EXPECT_FALSE(lost->has_value());
        EXPECT_TRUE(broker.wait_for_log("not authorised"));

        manager.set_credentials("dev1", "token-2");
        EXPECT_EQ(manager.config().password, "token-2");
        auto r = co_await manager.reconnect();
        EXPECT_TRUE(r.has_value()) << r.error().display();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(co_await probe_until_received(broker, stream));
        EXPECT_TRUE(logs.contains("Reconnected to broker, resubscribing ..."));

        // A refresh while connected: the disconnect marks the stream, the connect succeeds.
        manager.set_credentials("dev1", "token-2");
        while (stream.try_receive()) {
        }
        CO_ASSERT_TRUE(co_await manager.reconnect());
        auto marker = stream.try_receive();
        CO_ASSERT_TRUE(marker.has_value());
        EXPECT_FALSE(marker->has_value());
        EXPECT_TRUE(co_await probe_until_received(broker, stream));
        EXPECT_TRUE(co_await manager.disconnect());
    });
    for (const auto& line : logs.all())
        EXPECT_EQ(line.find("token-"), std::string::npos) << line;
}

TEST(MqttManager, DroppedWhileConnectedWarnsAndDisconnects) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    mqtt::manager::MqttClientHandle handle;
    {
        auto manager = make_manager(config_for(broker));
        run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await manager.connect()); });
        handle = manager.client();
    }
    EXPECT_EQ(
        logs.count("WARN  mqtt::manager] MqttConnectionManager dropped while still connected"), 1u);
    EXPECT_TRUE(broker.wait_for_log("Client dev1 disconnected."));
    // A clone outlives the manager; it no longer reaches the broker.
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await eventually([&] { return !handle.is_connected(); }));
        auto r = co_await handle.send("/t", platform::Bytes::copy_from("x"), 1, false);
        EXPECT_FALSE(r.has_value());
    });

    // Not connected: nothing is logged.
    LogCapture quiet;
    { auto manager = make_manager(config_for(broker)); }
    EXPECT_TRUE(quiet.all().empty());
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MqttManager, TlsVerifiesTheBrokerAgainstTheTrustStoreAndItsName) {
    Mosquitto broker({.users = {{"dev1", "pw1"}}, .tls = true});
    Mosquitto wrong_name({.users = {{"dev1", "pw1"}}, .tls = true, .tls_names = {"other.invalid"}});
    const std::string port = std::to_string(broker.port());
    struct Case {
        std::string name;
        std::string uri;
        std::optional<std::string> ca;
        bool connects;
    };
    const Case cases[] = {
        {"ssl with the test CA", "ssl://127.0.0.1:" + port, broker.ca_file().string(), true},
        {"mqtts with the test CA", "mqtts://127.0.0.1:" + port, broker.ca_file().string(), true},
        {"host name", "ssl://localhost:" + port, broker.ca_file().string(), true},
        {"system store only", "ssl://127.0.0.1:" + port, std::nullopt, false},
        {"another CA", "ssl://127.0.0.1:" + port, wrong_name.ca_file().string(), false},
        {"name mismatch", wrong_name.uri(), wrong_name.ca_file().string(), false},
        {"no TLS for upper-case SSL", "SSL://127.0.0.1:" + port, broker.ca_file().string(), false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SSL_CERT_FILE", c.ca);
        MqttConfig config(c.uri, "dev1");
        config.username = "dev1";
        config.password = "pw1";
        config.connect_timeout = 3s;
        auto created = MqttConnectionManager::create(config);
        if (!created) {
            // The library itself refuses the upper-case scheme.
            EXPECT_FALSE(c.connects) << c.name << ": " << created.error().display();
            continue;
        }
        run([&]() -> asio::awaitable<void> {
            auto r = co_await created->connect();
            EXPECT_EQ(r.has_value(), c.connects)
                << c.name << ": " << (r ? "" : r.error().display());
            if (r) {
                EXPECT_TRUE(co_await created->disconnect());
            }
        });
    }
}

}  // namespace

namespace {

TEST(MqttManager, ANewStreamReplacesTheOldOneAndAGoneReaderIsReported) {
    Mosquitto broker(dev1_broker());
    LogCapture logs;
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        auto first = manager.take_stream(8);
        auto second = manager.take_stream(8);
        broker.publish(command_topic("a"), "to second", 1);
        auto item = co_await next_item(second, 5s);
        CO_ASSERT_TRUE(item && *item);
        EXPECT_EQ((**item).payload.as_text(), "to second");
        auto old = first.try_receive();
        CO_ASSERT_TRUE(!old.has_value());
        EXPECT_EQ(old.error(), platform::runtime::TryRecvError::closed);

        // The reader is gone: items are dropped with an error line, the session goes on.
        { auto gone = std::move(second); }
        broker.publish(command_topic("a"), "nobody reads", 1);
        EXPECT_TRUE(co_await eventually(
            [&] { return logs.contains("ERROR mqtt::manager] Stream error: Closed(..)"); }));
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(co_await manager.disconnect());
    });
}

}  // namespace

namespace {

// A loopback TCP relay to the broker that can hold new connections back, so that a connect
// attempt of the library stays in flight for as long as the test wants.
class HoldingRelay {
  public:
    explicit HoldingRelay(int target_port) : target_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay: bind failed");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HoldingRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : pumps_)
            t.join();
    }
    int port() const { return port_; }
    void hold(bool on) { holding_ = on; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Held connections the client has written to (a CONNECT waits in them), and held ones the
    // client has closed (given up).
    int held_with_data() const { return held_with_data_; }
    int given_up() const { return given_up_; }

  private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping_)
                    return;
                continue;
            }
            ++accepted_;
            pumps_.emplace_back([this, client] { relay(client); });
        }
    }
    void relay(int client) {
        bool data = false;
        bool closed = false;
        while (holding_ && !stopping_) {
            pollfd held{client, POLLIN | POLLRDHUP, 0};
            if (::poll(&held, 1, 5) > 0) {
                if ((held.revents & POLLIN) && !data)
                    data = true, ++held_with_data_;
                if ((held.revents & (POLLRDHUP | POLLHUP)) && !closed)
                    closed = true, ++given_up_;
                std::this_thread::sleep_for(5ms);  // stays readable: no busy loop
            }
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(target_));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buf[16384];
            while (!stopping_ && ::poll(fds, 2, 100) >= 0) {
                bool closed = false;
                for (int i = 0; i < 2; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n)
                        closed = true;
                }
                if (closed)
                    break;
            }
        }
        ::close(upstream);
        ::close(client);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> holding_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> held_with_data_{0};
    std::atomic<int> given_up_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

// dev1 with token-1, through the relay.
MqttConfig through(const HoldingRelay& relay) {
    MqttConfig config("tcp://127.0.0.1:" + std::to_string(relay.port()), "dev1");
    config.username = "dev1";
    config.password = "token-1";
    return config;
}

TEST(MqttManager, ReconnectWhileTheLibrarysOwnAttemptIsInFlightUsesTheNewPassword) {
    Mosquitto broker({.users = {{"dev1", "token-1"}}});
    HoldingRelay relay(broker.port());
    auto manager = make_manager(through(relay));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        CO_ASSERT_TRUE(co_await manager.subscribe(kFilter, 1));
        std::vector<std::string> filters{kFilter};
        std::vector<int> qos{1};
        manager.on_reconnect(std::move(filters), std::move(qos));
        auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);

        relay.hold(true);
        broker.set_password("dev1", "token-2");
        broker.reload();  // drops the session; the library retries after 1 s with token-1
        auto lost = co_await next_item(stream, 10s);
        CO_ASSERT_TRUE(lost && !lost->has_value());
        // That attempt is now held in the relay (the first connection was the manager's own).
        EXPECT_TRUE(co_await eventually([&] { return relay.accepted() >= 2; }));
        relay.hold(false);
        manager.set_credentials("dev1", "token-2");
        auto r = co_await manager.reconnect();
        EXPECT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(manager.is_connected());
        EXPECT_TRUE(co_await probe_until_received(broker, stream));
        EXPECT_TRUE(co_await manager.disconnect());
    });
    EXPECT_TRUE(broker.wait_for_log("u'dev1'", 2));
}

// Rewords every failure text the library reports while it lives.
class Rewording {
  public:
    explicit Rewording(std::function<std::string(std::string)> reword) {
        mqtt::manager::detail::reword_library_failures(std::move(reword));
    }
    ~Rewording() { mqtt::manager::detail::reword_library_failures({}); }
    Rewording(const Rewording&) = delete;
    Rewording& operator=(const Rewording&) = delete;
};

struct Wording {
    const char* name;
    std::function<std::string(std::string)> reword;
};

// The library's own attempt has sent its CONNECT (old password) and waits for the answer when
// the reconnect comes. The library then cuts that attempt short, long before the connect
// time-out, and reports the cut as the outcome of the reconnect's request. However the library
// words that failure.
TEST(MqttManager, ReconnectMeetingTheLibrarysOwnConnectAwaitingItsAnswerUsesTheNewPassword) {
    const Wording wordings[] = {
        {"as the library words it", {}},
        {"reworded", [](std::string) { return std::string("connect attempt ended"); }},
    };
    for (const auto& w : wordings) {
        Rewording rewording(w.reword);
        Mosquitto broker({.users = {{"dev1", "token-1"}}});
        HoldingRelay relay(broker.port());
        auto manager = make_manager(through(relay));
        run([&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await manager.connect());
            auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);

            relay.hold(true);
            broker.set_password("dev1", "token-2");
            broker.reload();
            auto lost = co_await next_item(stream, 10s);
            CO_ASSERT_TRUE(lost && !lost->has_value());
            // The library's attempt with token-1 has written its CONNECT into the held
            // connection.
            CO_ASSERT_TRUE(co_await eventually([&] { return relay.held_with_data() >= 1; }));
            // The relay lets connections through once the library has cut that attempt short
            // (or after 5 s, should it not: then the refusal comes first, as in the case
            // before, and the cut this is about never came).
            bool cut = false;
            std::thread releaser([&] {
                cut = test_support::wait_until([&] { return relay.given_up() >= 1; }, 5s);
                relay.hold(false);
            });
            manager.set_credentials("dev1", "token-2");
            auto r = co_await manager.reconnect();
            releaser.join();
            EXPECT_TRUE(cut) << w.name;
            EXPECT_TRUE(r.has_value()) << w.name << ": " << r.error().display();
            EXPECT_TRUE(manager.is_connected()) << w.name;
            EXPECT_TRUE(co_await manager.disconnect());
        });
        EXPECT_TRUE(broker.wait_for_log("u'dev1'", 2)) << w.name;
    }
}

// Connects, subscribes the command filter, renews it after every later connection and takes the
// stream, in the order of start-up; none when a step fails.
asio::awaitable<std::optional<MessageStream>> start_as_the_agent_does(
    MqttConnectionManager& manager) {
    if (!co_await manager.connect() || !co_await manager.subscribe(kFilter, 1))
        co_return std::nullopt;
    std::vector<std::string> filters{kFilter};
    std::vector<int> qos{1};
    manager.on_reconnect(std::move(filters), std::move(qos));
    co_return manager.take_stream(mqtt::manager::kStreamCapacity);
}

// A token refresh while the broker is down: the reconnect makes one connect attempt and reports
// its failure; the library's own reconnection goes on. Also when the failure reads like a
// time-out.
TEST(MqttManager, ReconnectDuringABrokerOutageTriesOnce) {
    const Wording wordings[] = {
        {"as the library words it", {}},
        {"reworded", [](std::string m) { return m + " (connect timeout)"; }},
    };
    for (const auto& w : wordings) {
        Rewording rewording(w.reword);
        Mosquitto broker(dev1_broker());
        LogCapture logs;
        auto manager = make_manager(config_for(broker));
        run([&]() -> asio::awaitable<void> {
            auto started = co_await start_as_the_agent_does(manager);
            CO_ASSERT_TRUE(started.has_value());
            MessageStream& stream = *started;

            broker.stop();
            auto lost = co_await next_item(stream, 10s);
            CO_ASSERT_TRUE(lost && !lost->has_value());
            const std::string connecting = "Connecting to MQTT broker at " + broker.uri();
            const std::size_t before = logs.count(connecting);
            manager.set_credentials("dev1", "pw2");
            auto r = co_await manager.reconnect();
            CO_ASSERT_TRUE(!r.has_value());
            EXPECT_EQ(r.error().kind(), MqttError::Kind::Client) << w.name;
            EXPECT_FALSE(manager.is_connected()) << w.name;
            EXPECT_EQ(logs.count(connecting) - before, 1u) << w.name << "\n" << logs.joined();
        });
    }
}

}  // namespace

namespace {

TEST(MqttManager, APublishAwaitingItsAcknowledgementFailsWhenTheConnectionDrops) {
    Mosquitto broker(dev1_broker());
    auto manager = make_manager(config_for(broker));
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await manager.connect());
        broker.pause();  // the PUBACK never comes
        std::thread crasher([&] {
            std::this_thread::sleep_for(500ms);
            broker.crash();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await manager.publish(command_topic("x") + "reply",
                                          platform::Bytes::copy_from("{}"), 1, false);
        crasher.join();
        CO_ASSERT_TRUE(!r.has_value());
        EXPECT_EQ(r.error().kind(), MqttError::Kind::Publish);
        EXPECT_EQ(r.error().display(),
                  "publish failed: Operation discarded before completion (code -11)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(manager.is_connected());
    });
}

}  // namespace
