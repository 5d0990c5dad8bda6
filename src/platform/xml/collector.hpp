#pragma once
// A small event collector on expat: the whole document becomes a list of events, names kept as
// written (qualified, no namespace processing). Events read before a parse error are kept, so a
// reply cut off in the middle still yields what came before the cut.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xml {

enum class EventKind {
    start,        // data: qualified name
    end,          // data: qualified name
    empty,        // `<a/>`: data: qualified name; no start or end event of its own
    text,         // data: character data with entities resolved, XML white space trimmed
    cdata,        // data: the section's content
    comment,      // data: the comment's text
    declaration,  // the XML declaration
    processing_instruction,
    doctype,
    end_of_document,
};

struct Event {
    EventKind kind;
    std::string data;
};

struct Collected {
    // Ends with end_of_document when the whole input was well-formed.
    std::vector<Event> events;
    // expat's message with its line and column, when the input was malformed or cut off.
    std::optional<std::string> error;
};

// Text made only of XML white space is not reported. `max_events` bounds what a hostile
// document can make us keep; reading stops there as at a parse error.
Collected collect(std::string_view xml, std::size_t max_events = 1 << 16);

// The part after the last ":" of a qualified name (the whole name when it has none).
std::string_view local_name(std::string_view qualified);

}  // namespace platform::xml
