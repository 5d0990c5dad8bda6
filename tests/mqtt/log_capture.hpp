#pragma once
// Captures the process's log lines for the tests of this folder.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace mqtt_test {

class LogCapture {
  public:
    LogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        platform::log::set_sink(&sink);
    }
    ~LogCapture() { platform::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Lines that contain `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(
            std::count_if(lines().begin(), lines().end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(std::string_view line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }
};

}  // namespace mqtt_test
