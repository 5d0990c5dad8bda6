#pragma once
// A small event collector on expat: the whole document becomes a list of events, names kept as
// written (qualified, no namespace processing). Events read before a parse error are kept, so a
// reply cut off in the middle still yields what came before the cut.
//
// Documents come from peers, so nothing a document declares is ever used: a DOCTYPE ends the
// reading (no entity of any kind is expanded, no external one fetched), and what is kept is
// bounded by `Limits`.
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
    doctype,  // data: the document type's name; always the last event (reading stops there)
    end_of_document,
};

struct Event {
    EventKind kind;
    std::string data;
};

struct Collected {
    // Ends with end_of_document when the whole input was well-formed.
    std::vector<Event> events;
    // expat's message with its line and column, when the input was malformed or cut off; our
    // own reason when reading stopped at a DOCTYPE or a limit.
    std::optional<std::string> error;
};

// What one document may make us keep; reading stops at the first one passed, as at a parse
// error. With the defaults one document keeps well under 1 MiB, whatever its size.
struct Limits {
    std::size_t max_events = 4096;
    std::size_t max_data = 16 * 1024;    // bytes of one event's data (a text, a name, ...)
    std::size_t max_total = 256 * 1024;  // bytes of all events' data together
};

// Text made only of XML white space is not reported.
Collected collect(std::string_view xml, const Limits& limits = {});

// The part after the last ":" of a qualified name (the whole name when it has none).
std::string_view local_name(std::string_view qualified);

}  // namespace platform::xml
