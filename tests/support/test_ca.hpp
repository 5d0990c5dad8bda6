#pragma once
// A throwaway CA and a server certificate for localhost, 127.0.0.1 and ::1, made with openssl at
// test time (tests/support/test_ca.sh). Point SSL_CERT_FILE (or the client's ca_file) at ca_cert.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/command.hpp"

#ifndef QELVOR_SUPPORT_DIR
#error "QELVOR_SUPPORT_DIR must name tests/support"
#endif

namespace test_support {

struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path ca_key;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// Writes the files into dir (created when missing). Names default to localhost and the
// loopback addresses. Throws when openssl fails.
inline TestCa make_test_ca(const std::filesystem::path& dir, std::vector<std::string> names = {}) {
    std::vector<std::string> args{std::string(QELVOR_SUPPORT_DIR) + "/test_ca.sh", dir.string()};
    for (auto& n : names)
        args.push_back(std::move(n));
    platform::process::Command cmd("/bin/sh", std::move(args));
    cmd.stdin_mode = platform::process::Stdio::null;
    cmd.stdout_mode = platform::process::Stdio::pipe;
    cmd.stderr_mode = platform::process::Stdio::pipe;
    auto out = platform::process::run(cmd);
    if (!out)
        throw std::runtime_error("test_ca.sh: " + out.error().message());
    if (!out->status.success())
        throw std::runtime_error("test_ca.sh failed: " + out->stderr_data);
    return TestCa{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
}

}  // namespace test_support
