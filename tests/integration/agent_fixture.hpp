#pragma once
// What the integration tests share: the device the scripted backend enrolls, the agent's basic
// environment, waiting for a peer in real time, and what the machine's load adds to timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/backend.hpp"
#include "support/mosquitto.hpp"

namespace agent_fixture {

// The device id and access token of the scripted enrollment (the broker's user and password).
inline constexpr const char* kDevice = "dev-1";
inline constexpr const char* kToken = "tok-1";

// The backend's answer to the token exchange: device kDevice on `broker`, telemetry hourly.
inline nlohmann::json enroll_answer(const test_support::Mosquitto& broker,
                                    std::uint64_t heartbeat_secs = 1,
                                    const std::string& token = kToken,
                                    std::uint64_t expires_in = 3600) {
    return test_support::EnrollAnswer{.device_id = kDevice,
                                      .access_token = token,
                                      .broker_port = broker.port(),
                                      .heartbeat_secs = heartbeat_secs,
                                      .telemetry_secs = 3600,
                                      .expires_in = expires_in}
        .route();
}

// A backend for unattended capture: enrollment on `broker`, no apps, `cameras` as the camera
// settings, every upload accepted.
inline nlohmann::json capture_script(const test_support::Mosquitto& broker,
                                     const nlohmann::json& cameras) {
    const nlohmann::json ok = {{"status", 201}, {"body", "ok"}};
    return {{"routes",
             {{"POST /fleet-devices/event/token", enroll_answer(broker, 3600)},
              {"GET /fleet-devices/event/apps-config",
               {{"status", 200}, {"json", {{"revision", "r"}, {"apps", nlohmann::json::array()}}}}},
              {"GET /fleet-devices/event/cameras-config", {{"status", 200}, {"json", cameras}}},
              {"POST /fleet-devices/event/camera/snapshot", ok},
              {"POST /fleet-devices/event/camera/recording", ok}}}};
}

// The device secret and the backend; each test adds what else its run needs.
inline std::map<std::string, std::string> agent_env(const test_support::Backend& backend,
                                                    const std::string& log = "info") {
    return {{"QELVOR_DEVICE_TOKEN", "device-secret"},
            {"QELVOR_BACKEND_BASE_URL", backend.base_url()},
            {"QELVOR_LOG", log}};
}

// A form field of a recorded upload: its value, "<file>" for a file, "<absent>" without it.
inline std::string part(const nlohmann::ordered_json& request, const std::string& name) {
    for (const auto& p : request.at("parts"))
        if (p.at("name") == name)
            return p.at("filename").is_null() ? p.at("value").get<std::string>() : "<file>";
    return "<absent>";
}

// Polls at a pace that leaves the peers' request logs alone; false after `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return test_support::wait_until(cond, limit, std::chrono::milliseconds(50));
}

// How late a thread of the test wakes from short sleeps, worst case, while it runs: what the
// machine's load adds to any wake-up, the agent's and the peers' included.
class WakeUpProbe {
  public:
    WakeUpProbe()
        : thread_([this] {
              using Clock = std::chrono::steady_clock;
              constexpr auto nap = std::chrono::milliseconds(5);
              while (!stop_) {
                  const auto before = Clock::now();
                  std::this_thread::sleep_for(nap);
                  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - before - nap);
                  if (late.count() > worst_ms_)
                      worst_ms_ = late.count();
              }
          }) {}
    ~WakeUpProbe() { stop(); }
    WakeUpProbe(const WakeUpProbe&) = delete;
    WakeUpProbe& operator=(const WakeUpProbe&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worst_ms_.load()); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> worst_ms_{0};
    std::thread thread_;
};

// Whether no gap between heartbeats, from the last one before `from` to the first one after
// `to`, is longer than `bound`. `late` (the probe's worst wake-up) is named on failure.
inline ::testing::AssertionResult heartbeat_gaps_within(
    const std::vector<test_support::CapturedMessage>& heartbeats,
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
    std::chrono::milliseconds bound, std::chrono::milliseconds late) {
    std::vector<std::chrono::steady_clock::time_point> beats;
    for (const auto& m : heartbeats)
        beats.push_back(m.received);
    const auto first = std::find_if(beats.begin(), beats.end(), [&](auto t) { return t >= from; });
    if (first == beats.begin())
        return ::testing::AssertionFailure() << "no heartbeat before the burst";
    auto worst = std::chrono::milliseconds(0);
    for (auto it = std::prev(first); std::next(it) != beats.end() && *it <= to; ++it)
        worst = std::max(
            worst, std::chrono::duration_cast<std::chrono::milliseconds>(*std::next(it) - *it));
    if (worst <= bound)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "longest heartbeat gap " << worst.count() << " ms (bound " << bound.count()
           << " ms, wake-ups late by up to " << late.count() << " ms)";
}

}  // namespace agent_fixture
