#pragma once
// Starts tests/support/backend.py (the scripted fleet backend) on a free loopback port and reads
// what it recorded. See backend.py for the script and record formats.
//
//   test_support::Backend backend;                       // plain HTTP
//   backend.set_script({{"routes", {{"POST /x", {{"status", 401}, {"body", "no"}}}}}});
//   ... backend.base_url() + "/x" ...
//   auto reqs = backend.requests();                      // one JSON object per request
//
// With TLS: Backend backend(Backend::Options{.tls = make_test_ca(dir)}); base_url() then names
// https://localhost:{port}, which the test CA's server certificate covers.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace test_support {

// The answer of a successful device-token exchange that names a broker on loopback.
struct EnrollAnswer {
    std::string device_id;
    std::string access_token;
    int broker_port = 0;
    std::uint64_t heartbeat_secs = 10;
    std::uint64_t telemetry_secs = 60;
    std::uint64_t expires_in = 3600;

    nlohmann::json route() const {
        return {{"status", 200},
                {"json",
                 {{"access_token", access_token},
                  {"expires_in", expires_in},
                  {"device_id", device_id},
                  {"broker_host", "127.0.0.1"},
                  {"broker_port", broker_port},
                  {"heartbeat_interval_secs", heartbeat_secs},
                  {"telemetry_interval_secs", telemetry_secs}}}};
    }
};

class Backend {
  public:
    struct Options {
        std::optional<TestCa> tls = std::nullopt;
        nlohmann::json script = nlohmann::json::object();
    };

    Backend() : Backend(Options{}) {}
    explicit Backend(Options options) : dir_("qelvor-backend"), tls_(options.tls.has_value()) {
        set_script(options.script);
        std::vector<std::string> args{std::string(QELVOR_SUPPORT_DIR) + "/backend.py",
                                      "--port-file",
                                      (dir_ / "port").string(),
                                      "--script",
                                      script_path().string(),
                                      "--record",
                                      record_path().string()};
        if (options.tls) {
            args.insert(args.end(), {"--tls-cert", options.tls->server_cert.string(), "--tls-key",
                                     options.tls->server_key.string()});
        }
        platform::process::Command cmd("/usr/bin/python3", std::move(args));
        cmd.stdin_mode = platform::process::Stdio::null;
        cmd.stdout_mode = platform::process::Stdio::null;
        child_.spawn(cmd, "cannot start backend.py");
        start_within(
            child_, std::chrono::seconds(15),
            [&] { return std::filesystem::exists(dir_ / "port"); }, "backend.py ended at start",
            "backend.py did not start listening");
        std::ifstream(dir_ / "port") >> port_;
    }

    std::uint16_t port() const { return port_; }
    // Without a trailing "/".
    std::string base_url() const {
        return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Replaces the script; takes effect with the next request (sequence counters restart).
    void set_script(const nlohmann::json& script) {
        const auto tmp = dir_ / "script.json.tmp";
        std::ofstream(tmp) << script.dump();
        std::filesystem::rename(tmp, script_path());
    }

    // Every recorded request so far (whole lines only), in arrival order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path());
        std::string line;
        while (std::getline(in, line)) {
            // A last line without its line feed is still being written.
            if (in.eof())
                break;
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    // The recorded requests to this path (without the query), in arrival order.
    std::vector<nlohmann::json> requests_to(std::string_view path) const {
        auto out = requests();
        std::erase_if(
            out, [&](const nlohmann::json& r) { return r.at("path").get<std::string>() != path; });
        return out;
    }

    // Waits until at least n requests were recorded; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (requests().size() < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The value of a recorded request's header (first match, any case), or none.
    // Where the content of a file part of a recorded request was kept.
    std::filesystem::path saved_file(const nlohmann::json& part) const {
        return dir_ / "files" / part.at("sha256").get<std::string>();
    }

    static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
        for (const auto& h : request.at("headers")) {
            const std::string n = h.at(0).get<std::string>();
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return h.at(1).get<std::string>();
        }
        return std::nullopt;
    }

    void stop() { child_.stop(); }

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path script_path() const { return dir_ / "script.json"; }
    std::filesystem::path record_path() const { return dir_ / "requests.jsonl"; }

  private:
    TempDir dir_;
    bool tls_ = false;
    std::uint16_t port_ = 0;
    ScopedChild child_;
};

}  // namespace test_support
