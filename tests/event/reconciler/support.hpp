#pragma once
// Shared by the reconciler tests: a hand-driven clock that tells who sleeps on it, the fake
// docker's recorded calls as argument vectors, documents and containers in a few words, and a
// coroutine run to its end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event/subscribers/support.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"

namespace reconciler_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using subscribers_test::EnvGuard;
using subscribers_test::FakeDocker;
using subscribers_test::LogCapture;

// A ManualClock that also records every instant a waiter asked to be woken at.
class TestClock final : public platform::runtime::Clock {
  public:
    time_point now() const override { return inner_.now(); }
    time_point wake_at(time_point deadline, const platform::runtime::Waker& waker) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(deadline);
        }
        return inner_.wake_at(deadline, waker);
    }
    void advance(duration d) { inner_.advance(d); }
    // Whether some waiter asked for exactly this instant.
    bool asked_for(time_point t) const {
        std::lock_guard lock(mutex_);
        for (auto a : asked_)
            if (a == t)
                return true;
        return false;
    }

  private:
    platform::runtime::ManualClock inner_;
    mutable std::mutex mutex_;
    mutable std::vector<time_point> asked_;
};

inline std::vector<Argv> calls_of(const FakeDocker& docker) {
    std::vector<Argv> out;
    for (const auto& line : docker.calls())
        out.push_back(nlohmann::json::parse(line).get<Argv>());
    return out;
}

inline std::string show(const std::vector<Argv>& calls) {
    std::string out;
    for (const auto& c : calls)
        out += nlohmann::json(c).dump() + "\n";
    return out;
}

// One container of the fake's state.
inline nlohmann::json container(std::string name, std::string id, std::string image, bool running,
                                nlohmann::json labels = nlohmann::json::object()) {
    return {{"id", std::move(id)},
            {"name", std::move(name)},
            {"image", std::move(image)},
            {"labels", std::move(labels)},
            {"state", running ? "running" : "exited"}};
}

inline void set_containers(const FakeDocker& docker, const std::vector<nlohmann::json>& list) {
    docker.state(nlohmann::json{{"containers", list}}.dump());
}

inline std::vector<nlohmann::json> containers_of(const FakeDocker& docker) {
    std::ifstream in(docker.dir() / "state.json");
    if (!in)
        return {};
    return nlohmann::json::parse(in).at("containers").get<std::vector<nlohmann::json>>();
}

// A desired app as the backend would send it.
inline nlohmann::json app(std::string uuid, std::string name, std::string state, std::string config,
                          std::string image = "nginx", std::string tag = "1.25",
                          nlohmann::json labels = nlohmann::json::object()) {
    return {{"app_uuid", std::move(uuid)},         {"app_type", "docker"},
            {"container_name", std::move(name)},   {"desired_state", std::move(state)},
            {"image", std::move(image)},           {"tag", std::move(tag)},
            {"config_version", std::move(config)}, {"labels", std::move(labels)}};
}

// The three labels of a container made by the reconciler for an app.
inline nlohmann::json managed(std::string uuid, std::string config) {
    return {{"vobe.managed", "true"},
            {"vobe.app_uuid", std::move(uuid)},
            {"vobe.config_version", std::move(config)}};
}

using test_support::eventually;
using test_support::run;
using test_support::sleep_for;

}  // namespace reconciler_test
