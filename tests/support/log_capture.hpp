#pragma once
// Captures the process's log lines while alive (one capture at a time: the log has one sink).
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace test_support {

class LogCapture {
  public:
    // Keeps the log filter as it is.
    LogCapture() { start(); }
    // Sets the filter (e.g. "warn", "info,telvik::codec::h264=debug") for the capture's life.
    explicit LogCapture(const char* filter) : filtered_(true) {
        platform::log::init(filter, "never");
        start();
    }
    ~LogCapture() {
        platform::log::set_sink(nullptr);
        if (filtered_)
            platform::log::init("info", "never");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Every line, one after the other.
    std::string joined() const {
        std::lock_guard lock(mutex());
        std::string out;
        for (const auto& l : lines())
            out += l;
        return out;
    }
    // Lines that contain `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(
            std::count_if(lines().begin(), lines().end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // "target] message" of every line, without the time stamp and level.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex());
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            auto pos = l.find(' ', l.find(' ') + 1);
            while (pos < l.size() && l[pos] == ' ')
                ++pos;
            std::string e = l.substr(std::min(pos, l.size()));
            if (!e.empty() && e.back() == '\n')
                e.pop_back();
            out.push_back(e);
        }
        return out;
    }

  private:
    void start() {
        {
            std::lock_guard lock(mutex());
            lines().clear();
        }
        platform::log::set_sink(&sink);
    }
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

    bool filtered_ = false;
};

}  // namespace test_support
