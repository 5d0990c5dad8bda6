// Capture windows: weekly time ranges in the device's local time.
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "event/subscribers/camera/capture_engine.hpp"

namespace event::subscribers::camera::capture_engine {

namespace {

bool has_day(const Window& w, int day) {
    return w.days.empty() ||
           std::find(w.days.begin(), w.days.end(), static_cast<std::uint8_t>(day)) != w.days.end();
}

// "HH:MM" with two digits on each side.
bool well_formed(const std::string& t) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return t.size() == 5 && digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) && digit(t[4]);
}

bool matches(const Window& w, int day, const std::string& t) {
    if (well_formed(w.start) && well_formed(w.end) && w.start > w.end) {
        // Across midnight: the evening of one of its days, or the morning after it.
        return (has_day(w, day) && w.start <= t) || (has_day(w, (day + 6) % 7) && t <= w.end);
    }
    return has_day(w, day) && (w.start.empty() || w.start <= t) && (w.end.empty() || t <= w.end);
}

}  // namespace

bool in_window_at(const std::vector<Window>& windows, std::time_t now) {
    if (windows.empty())
        return true;
    struct tm local {};
    {
        // tzset() picks up a changed TZ; localtime_r alone would not.
        static std::mutex tz_mutex;
        std::lock_guard lock(tz_mutex);
        ::tzset();
        ::localtime_r(&now, &local);
    }
    const int day = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
    const std::string t = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Window& w) { return matches(w, day, t); });
}

bool in_window(const std::vector<Window>& windows) {
    if (windows.empty())
        return true;
    return in_window_at(windows, std::time(nullptr));
}

}  // namespace event::subscribers::camera::capture_engine
