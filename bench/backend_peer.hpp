#pragma once
// The scripted backend of the tests (tests/support/backend.py) started for a benchmark: its
// script and record in `dir`, its port once it listens.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/process/command.hpp"

namespace bench_backend {

struct Peer {
    platform::process::Child child;
    int port = 0;
};

inline std::optional<Peer> start(const std::filesystem::path& backend_py,
                                 const std::filesystem::path& dir,
                                 const std::filesystem::path& record) {
    platform::process::Command cmd(
        "/usr/bin/python3",
        {backend_py.string(), "--port-file", (dir / "port").string(), "--script",
         (dir / "script.json").string(), "--record", record.string()});
    cmd.stdin_mode = cmd.stdout_mode = platform::process::Stdio::null;
    auto child = platform::process::spawn(cmd);
    if (!child) {
        std::fprintf(stderr, "cannot start the backend: %s\n", child.error().message().c_str());
        return std::nullopt;
    }
    while (!std::filesystem::exists(dir / "port"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int port = 0;
    std::ifstream(dir / "port") >> port;
    return Peer{std::move(*child), port};
}

// A camera upload as the uploader sends it: status fields and one file part from disk.
inline platform::http::Request upload(const std::string& url, const std::string& uuid_field, long i,
                                      const std::filesystem::path& file, const std::string& type) {
    platform::http::Form form;
    form.text(uuid_field, "u-" + std::to_string(i))
        .text("device_id", "bench")
        .text("status", "completed");
    (void)form.file("file", file, type);
    auto request = platform::http::Request::post(url);
    request.bearer("token").multipart(std::move(form));
    return request;
}

}  // namespace bench_backend
