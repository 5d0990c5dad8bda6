#include "agent/qelvor_client.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "agent/docker_login.hpp"
#include "agent/main_loop.hpp"
#include "cli/args.hpp"
#include "cli/help.hpp"
#include "cli/version.hpp"
#include "daemon/load_env.hpp"
#include "event/publishers/camera/spool.hpp"
#include "event/publishers/system/health.hpp"
#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/camera/capture_engine.hpp"
#include "event/subscribers/camera/leftover_work_dirs.hpp"
#include "mqtt/topics.hpp"
#include "platform/json/secrets.hpp"
#include "platform/log.hpp"
#include "platform/process/command.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/text/utf8.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace qelvor_client {
namespace {

void write_all(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

namespace {

// Kept out of every log line and every child's environment from start-up on.
void register_own_secrets(const config::Config& settings) {
    platform::log::register_secret(settings.device_token);
    if (settings.registry_override)
        platform::log::register_secret(settings.registry_override->password);
    for (const std::string* url :
         {&settings.backend_base_url, settings.broker_uri ? &*settings.broker_uri : nullptr}) {
        if (url == nullptr)
            continue;
        for (const auto& v : platform::json::secrets::url_secrets(*url))
            platform::log::register_secret(v);
    }
}

}  // namespace

platform::Result<std::optional<config::Config>> prepare(std::span<const char* const> args) {
    switch (cli::args::scan(args)) {
        case cli::args::Choice::help:
            write_all(stdout, cli::help::render() + "\n");
            return std::nullopt;
        case cli::args::Choice::version:
            write_all(
                stdout,
                cli::version::render(cli::version::PROGRAM_NAME, cli::version::VERSION) + "\n");
            return std::nullopt;
        case cli::args::Choice::run:
            break;
    }
    qelvor_daemon::load_env();
    platform::log::init_from_env();
    config::Config settings = config::Config::from_env();
    register_own_secrets(settings);
    if (settings.device_token.empty()) {
        return platform::fail(
            "QELVOR_DEVICE_TOKEN is not set \u2014 install the device token issued by the "
            "platform");
    }
    return settings;
}

namespace {

namespace asio = boost::asio;
using event::publishers::system::authentication::Enroller;
using event::publishers::system::authentication::EnrollResponse;
constexpr std::string_view kTarget = "qelvor_client";

std::string read_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "unknown";
    return platform::text::from_utf8_lossy(buf);
}

// The device id becomes part of the command topic filter: a wildcard, a level separator or
// NUL in it would subscribe to other devices' commands.
std::optional<std::string> unusable_device_id(std::string_view id) {
    if (id.empty())
        return "device id from backend is empty";
    if (id.find_first_of(std::string_view("+#/\0", 4)) != std::string_view::npos)
        return fmt::format("device id from backend is not usable in a topic: {:?}", id);
    return std::nullopt;
}

asio::awaitable<EnrollResponse> enroll_until_done(const Enroller& enroller) {
    LOG_INFO(kTarget, "Enrolling device at backend ...");
    for (;;) {
        auto answer = co_await enroller.enroll();
        if (answer) {
            auto bad = unusable_device_id(answer->device_id);
            if (!bad)
                co_return std::move(*answer);
            answer = platform::fail(*bad);
        }
        LOG_WARN(kTarget, "Enrollment failed: {}; retrying in 10s", answer.error().display());
        co_await platform::runtime::sleep(std::chrono::seconds(10));
    }
}

asio::awaitable<void> registry_login(const config::Config& settings, const EnrollResponse& answer) {
    std::string registry, user, password;
    if (settings.registry_override) {
        registry = settings.registry_override->registry;
        user = settings.registry_override->username;
        password = settings.registry_override->password;
    } else if (answer.docker_registry) {
        const auto& block = *answer.docker_registry;
        if (!block.username || !block.password) {
            LOG_INFO(kTarget, "Enrollment registry {} has no credentials; skipping docker login",
                     block.url);
            co_return;
        }
        registry = std::string(config::trim_trailing_slashes(block.url));
        user = *block.username;
        password = *block.password;
        platform::log::register_secret(password);
    } else {
        co_return;
    }
    auto done = co_await docker_login(registry, user, password);
    if (!done) {
        LOG_WARN(kTarget, "Docker registry login to {} failed ({}); continuing anyway", registry,
                 done.error().display());
    }
}

std::chrono::seconds period_of(const std::optional<config::Seconds>& setting,
                               const std::optional<std::uint64_t>& answer, std::uint64_t fallback,
                               std::string_view what) {
    std::uint64_t secs = setting ? setting->count() : answer ? *answer : fallback;
    // A timer needs a period above zero.
    if (secs == 0) {
        LOG_WARN(kTarget, "A {} interval of 0s is not usable; using {}s", what, fallback);
        secs = fallback;
    }
    constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// Each camera, stream and scan takes descriptors; the usual soft limit of 1024 is far below
// what a device with many cameras needs, and the hard limit is what the system grants us.
void raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (limit.rlim_cur >= wanted) {
        LOG_DEBUG(kTarget, "Descriptor limit {}", limit.rlim_cur);
        return;
    }
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_DEBUG(kTarget, "Descriptor limit {} (raising it to {} failed)", was, wanted);
        return;
    }
    LOG_DEBUG(kTarget, "Descriptor limit raised from {} to {}", was, wanted);
}

asio::awaitable<platform::Result<void>> run(config::Config settings) {
    raise_descriptor_limit();
    // Work directories of earlier runs that were killed or stopped by a signal.
    // How many went is of no use here.
    auto sweep = [] { (void)event::subscribers::camera::remove_leftover_work_dirs(); };
    co_await platform::runtime::blocking(sweep);
    co_await event::subscribers::camera::capture::remember_answered_cameras();

    Enroller enroller(settings.backend_base_url, settings.device_token);
    const std::string hostname = read_hostname();
    EnrollResponse answer = co_await enroll_until_done(enroller);
    LOG_INFO(kTarget, "Enrolled as device {}", answer.device_id);
    config::set_access_token(answer.access_token);
    platform::log::register_secret(answer.access_token);

    co_await registry_login(settings, answer);

    const std::string device_id = answer.device_id;
    config::set_device_id(device_id);

    event::subscribers::camera::capture_engine::start_capture_supervisor(settings.backend_base_url);
    event::publishers::camera::spool::start_spool_uploader();

    const std::string broker_uri =
        settings.broker_uri ? *settings.broker_uri
                            : fmt::format("{}://{}:{}", answer.broker_tls ? "ssl" : "tcp",
                                          answer.broker_host, answer.broker_port);
    mqtt::config::MqttConfig mqtt_config(broker_uri, device_id);
    mqtt_config.username = device_id;
    mqtt_config.password = answer.access_token;

    auto created = mqtt::manager::MqttConnectionManager::create(std::move(mqtt_config));
    if (!created)
        co_return std::unexpected(created.error().to_error());
    mqtt::manager::MqttConnectionManager manager = std::move(*created);
    if (auto connected = co_await manager.connect(); !connected)
        co_return std::unexpected(connected.error().to_error());

    auto trigger = event::reconciler::start_reconciler(
        mqtt::publisher::MqttPublisher(manager.client()), settings.backend_base_url);

    const auto refresh_at = deadline_after(std::chrono::steady_clock::now(), answer.expires_in);
    using platform::runtime::Interval;
    using platform::runtime::MissedTick;
    auto refresh = Interval::create(std::chrono::seconds(60), MissedTick::burst);

    const std::string filter = mqtt::topics::upstream_wildcard(device_id);
    if (auto subscribed = co_await manager.subscribe(filter, 1); !subscribed)
        co_return std::unexpected(subscribed.error().to_error());
    manager.on_reconnect({filter}, {1});

    const auto heartbeat_period =
        period_of(settings.heartbeat_interval, answer.heartbeat_interval_secs, 10, "heartbeat");
    const auto telemetry_period =
        period_of(settings.telemetry_interval, answer.telemetry_interval_secs, 60, "telemetry");
    auto stream = manager.take_stream(mqtt::manager::kStreamCapacity);
    const std::string heartbeat_topic = mqtt::topics::downstream_topic(device_id, "heartbeat");
    auto heartbeat = Interval::create(heartbeat_period, MissedTick::burst);
    const std::string telemetry_topic = mqtt::topics::downstream_topic(device_id, "telemetry");
    auto telemetry = Interval::create(telemetry_period, MissedTick::burst);
    if (!refresh || !heartbeat || !telemetry)
        co_return platform::fail("periodic timer setup failed");

    LOG_INFO(kTarget, "Device {} ready", device_id);
    auto mark = [] { event::publishers::system::health::mark_ready(kVersion); };
    co_await platform::runtime::blocking(mark);
    LOG_INFO(kTarget, "Listening on: {}", filter);
    LOG_INFO(kTarget, "Heartbeat on: {} (interval: {}s)", heartbeat_topic,
             heartbeat_period.count());
    LOG_INFO(kTarget, "Telemetry on: {} (interval: {}s)", telemetry_topic,
             telemetry_period.count());

    // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
    LoopState state{
        .device_id = device_id,
        .hostname = hostname,
        .enroller = enroller,
        .refresh_at = refresh_at,
        .manager = std::move(manager),
        .stream = std::move(stream),
        .reconcile_trigger = std::move(trigger),
        .heartbeat_topic = heartbeat_topic,
        .telemetry_topic = telemetry_topic,
        .refresh = std::move(*refresh),
        .heartbeat = std::move(*heartbeat),
        .telemetry = std::move(*telemetry),
    };
    auto ended = co_await run_main_loop(std::move(state));
    co_await event::subscribers::camera::capture::save_answered_cameras();
    co_return ended;
}

asio::awaitable<platform::Result<void>> body(std::vector<const char*> args) {
    auto settings = prepare(args);
    if (!settings)
        co_return std::unexpected(std::move(settings.error()));
    if (!*settings)
        co_return platform::Result<void>{};
    co_return co_await run(std::move(**settings));
}

}  // namespace

void tune_allocator() {
    // A long-lived daemon on small devices: few malloc arenas. Large blocks (a decoder's
    // picture buffers, 30 MB for one 1080p snapshot) are mapped and unmapped on their own: with
    // glibc's sliding threshold they stayed in an arena after every snapshot and the next one
    // added its own on top.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

int main(int argc, char** argv) {
    std::vector<const char*> args;
    for (int i = 1; i < argc && argv != nullptr; ++i)
        args.push_back(argv[i]);

    tune_allocator();
    // A long-lived daemon on small devices: a modest blocking pool.
    platform::runtime::set_blocking_pool_threads(8);
    // Children (docker, nvidia-smi) need none of the agent's secrets; the registry password
    // reaches `docker login` on its standard input only.
    platform::process::hide_from_children({std::string(config::kDeviceTokenVariable),
                                           std::string(config::kRegistryPasswordVariable)});
    std::optional<platform::runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        write_all(stderr, std::string("Failed building the Runtime: ") + e.what() + "\n");
        std::abort();
    }
    platform::Result<void> result;
    try {
        result = runtime->block_on(body(std::move(args)));
    } catch (const std::exception& e) {
        result = platform::fail(e.what());
    }
    runtime.reset();
    if (!result) {
        platform::log::flush();  // the log lines that led here come first
        write_all(stderr, "Error: " + result.error().debug() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace qelvor_client
