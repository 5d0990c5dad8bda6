#include "mqtt/trace.hpp"

#include <MQTTAsync.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/json/secrets.hpp"
#include "platform/log.hpp"

namespace mqtt::trace {
namespace {

using platform::log::Level;

struct Secrets {
    std::shared_mutex mutex;
    std::map<std::uint64_t, std::string> by_client;
};

// Never destroyed: trace lines may come while the process exits.
Secrets& secrets() {
    static auto* s = new Secrets;
    return *s;
}

Level our_level(int library_level) {
    if (library_level <= MQTTASYNC_TRACE_MAXIMUM)
        return Level::trace;
    if (library_level <= MQTTASYNC_TRACE_PROTOCOL)
        return Level::debug;
    if (library_level == MQTTASYNC_TRACE_ERROR)
        return Level::warn;
    return Level::error;
}

void on_trace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
    const Level ours = our_level(level);
    if (!message || !platform::log::enabled(ours, kTarget))
        return;
    platform::log::write(ours, kTarget, mask(message));
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty())
        return;
    for (std::size_t pos = s.find(what); pos != std::string::npos;
         pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

}  // namespace

void install_once() {
    static std::once_flag once;
    std::call_once(once, apply_log_level);
}

void apply_log_level() {
    int level = 0;
    if (platform::log::enabled(Level::trace, kTarget))
        level = MQTTASYNC_TRACE_MAXIMUM;
    else if (platform::log::enabled(Level::info, kTarget))
        level = MQTTASYNC_TRACE_MEDIUM;
    else if (platform::log::enabled(Level::warn, kTarget))
        level = MQTTASYNC_TRACE_ERROR;
    else if (platform::log::enabled(Level::error, kTarget))
        level = MQTTASYNC_TRACE_SEVERE;
    if (level == 0) {
        MQTTAsync_setTraceCallback(nullptr);
        return;
    }
    MQTTAsync_setTraceLevel(static_cast<enum MQTTASYNC_TRACE_LEVELS>(level));
    MQTTAsync_setTraceCallback(on_trace);
}

void remember_secret(std::uint64_t client, std::string secret) {
    std::unique_lock lock(secrets().mutex);
    secrets().by_client[client] = std::move(secret);
}

void forget_secret(std::uint64_t client) {
    std::unique_lock lock(secrets().mutex);
    secrets().by_client.erase(client);
}

std::string mask(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    std::string out(line);
    // "... PUBLISH msgid: 1 qos: 1 retained: 0 payload len(20): {...}": keep the length only.
    constexpr std::string_view marker = "payload len(";
    if (auto pos = out.find(marker); pos != std::string::npos) {
        const auto close = out.find(')', pos + marker.size());
        out.resize(close == std::string::npos ? pos + marker.size() - 1 : close + 1);
    }
    // The library names its server address, userinfo and all, with or without its scheme:
    // a word holding an '@' is masked as a URL.
    std::string words;
    for (std::size_t at = 0; at <= out.size();) {
        const std::size_t end = std::min(out.find(' ', at), out.size());
        const std::string_view word = std::string_view(out).substr(at, end - at);
        words += word.find('@') == std::string_view::npos ? std::string(word)
                                                          : platform::json::secrets::mask_url(word);
        if (end < out.size())
            words += ' ';
        at = end + 1;
    }
    out = std::move(words);
    std::shared_lock lock(secrets().mutex);
    for (const auto& [_, secret] : secrets().by_client)
        replace_all(out, secret, "***");
    return out;
}

}  // namespace mqtt::trace
