#include "event/subscribers/action.hpp"

#include "platform/text/white_space.hpp"

namespace event::subscribers {

std::string canonical_action(std::string_view action) {
    std::string_view rest = platform::text::trim(action);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string out(rest);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '.' || c == '-' || c == '/')
            c = '_';
    }
    return out;
}

}  // namespace event::subscribers
