#pragma once
// Starts tests/support/mqtt_broker.py (a scripted MQTT 3.1.1 broker that answers each SUBSCRIBE
// from a script) on a free loopback port and reads what it recorded. See mqtt_broker.py for the
// script and record formats.
//
//   nlohmann::json refuse = {{"codes", nlohmann::json::array({128})}};
//   test_support::ScriptedBroker broker({{"subscribes", nlohmann::json::array({refuse})}});
//   ... broker.uri() ...
//   broker.wait_for([](const auto& events) { ... });
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class ScriptedBroker {
  public:
    using Events = std::vector<nlohmann::json>;

    explicit ScriptedBroker(const nlohmann::json& script) : dir_("qelvor-scripted-broker") {
        std::ofstream(dir_ / "script.json") << script.dump();
        platform::process::Command cmd(
            "/usr/bin/python3",
            {std::string(QELVOR_SUPPORT_DIR) + "/mqtt_broker.py", "--port-file",
             (dir_ / "port").string(), "--script", (dir_ / "script.json").string(), "--record",
             record_path().string()});
        cmd.stdin_mode = platform::process::Stdio::null;
        cmd.stdout_mode = platform::process::Stdio::null;
        child_.spawn(cmd, "cannot start mqtt_broker.py");
        start_within(
            child_, std::chrono::seconds(15),
            [&] { return std::filesystem::exists(dir_ / "port"); }, "mqtt_broker.py ended at start",
            "mqtt_broker.py did not start listening");
        std::ifstream(dir_ / "port") >> port_;
    }

    std::uint16_t port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Every recorded event so far (whole lines only), in order.
    Events events() const {
        Events out;
        std::ifstream in(record_path());
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())
                break;  // still being written
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    // The events of one kind ("subscribe", "publish", ...).
    Events events(std::string_view kind) const {
        Events out = events();
        std::erase_if(out, [&](const nlohmann::json& e) { return e.at("event") != kind; });
        return out;
    }

    // The connection of each recorded SUBSCRIBE, in order.
    std::vector<int> subscribe_connections() const {
        std::vector<int> out;
        for (const auto& e : events("subscribe"))
            out.push_back(e.at("conn").get<int>());
        return out;
    }

    // Waits until `done` holds for the events; false after the time-out.
    bool wait_for(const std::function<bool(const Events&)>& done,
                  std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done(events()))
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The record as text, for failure messages.
    std::string dump() const {
        std::string out;
        for (const auto& e : events())
            out += e.dump() + "\n";
        return out;
    }

  private:
    std::filesystem::path record_path() const { return dir_ / "events.jsonl"; }

    TempDir dir_;
    std::uint16_t port_ = 0;
    ScopedChild child_;
};

}  // namespace test_support
