#include "mqtt/topics.hpp"

#include <fmt/format.h>

#include "platform/text/white_space.hpp"

namespace mqtt::topics {

std::string upstream_wildcard(std::string_view device_id) {
    return fmt::format("/device/{}/message/up/+/", device_id);
}

std::string upstream_reply_topic(std::string_view device_id, std::string_view action) {
    return fmt::format("/device/{}/message/up/{}/reply", device_id, action);
}

std::string downstream_topic(std::string_view device_id, std::string_view kind) {
    return fmt::format("/device/{}/message/down/{}/", device_id, kind);
}

std::optional<std::string> extract_action(std::string_view topic, std::string_view device_id) {
    const std::string prefix = fmt::format("/device/{}/message/up/", device_id);
    if (!topic.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = platform::text::trim(topic.substr(prefix.size()));
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string action(rest);
    for (char& c : action) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '.' || c == '-' || c == '/')
            c = '_';
    }
    if (action.empty())
        return std::nullopt;
    return action;
}

}  // namespace mqtt::topics
