#pragma once
// Shared by the command tests: a coroutine run to its end, the fake docker first on PATH with
// its own state directory, and captured log lines.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/subscribers/execute.hpp"
#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace subscribers_test {

// The outcome as one text: the compact JSON of a result, or "error: " + the display text.
inline std::string outcome_text(const event::subscribers::HandlerResult& r) {
    if (r)
        return platform::json::dump(*r);
    return "error: " + r.error().display();
}

inline event::subscribers::HandlerResult run_execute(std::string action, std::string payload) {
    platform::runtime::Runtime rt;
    return rt.block_on(event::subscribers::execute(std::move(action), std::move(payload)));
}

// Restores one environment variable on destruction.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = ::getenv(name))
            old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The fake docker of tests/support/fake_bin first on PATH, its files in a fresh directory.
class FakeDocker {
  public:
    FakeDocker() : path_guard_("PATH"), dir_guard_("FAKE_DOCKER_DIR") {
        const char* old = ::getenv("PATH");
        std::string path = std::string(QELVOR_SUPPORT_DIR) + "/fake_bin";
        if (old && *old)
            path += std::string(":") + old;
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("FAKE_DOCKER_DIR", dir_.path().c_str(), 1);
    }

    const test_support::TempDir& dir() const { return dir_; }
    void write(std::string_view name, std::string_view text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    void script(std::string_view json) const { write("script.json", json); }
    void state(std::string_view json) const { write("state.json", json); }
    // One JSON array text per recorded call.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

  private:
    EnvGuard path_guard_;
    EnvGuard dir_guard_;
    test_support::TempDir dir_{"qelvor-fake-docker"};
};

using test_support::LogCapture;

}  // namespace subscribers_test
