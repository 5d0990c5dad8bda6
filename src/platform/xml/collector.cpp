#include "platform/xml/collector.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <memory>
#include <optional>

namespace platform::xml {

namespace {

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back()))
        s.remove_suffix(1);
    return s;
}

struct State {
    XML_Parser parser = nullptr;
    Collected out;
    Limits limits;
    std::size_t total = 0;        // bytes of data kept in events
    std::string pending;          // character data gathered since the last markup
    std::size_t pending_end = 0;  // input offset just past it
    bool in_cdata = false;
    bool skip_next_end = false;          // the end event expat reports for an empty-element tag
    std::optional<std::string> stopped;  // why we ended the reading ourselves

    void stop(std::string reason) {
        if (stopped)
            return;
        stopped = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    // Whether an event may hold `size` bytes when `added` of them are new.
    bool fits(std::size_t size, std::size_t added) {
        if (size > limits.max_data) {
            stop(fmt::format("an XML text longer than {} bytes", limits.max_data));
            return false;
        }
        if (total + added > limits.max_total) {
            stop(fmt::format("more than {} bytes of XML text", limits.max_total));
            return false;
        }
        return true;
    }

    void push(EventKind kind, std::string data) {
        if (stopped)
            return;
        if (out.events.size() >= limits.max_events) {
            stop(fmt::format("more than {} XML events", limits.max_events));
            return;
        }
        if (!fits(data.size(), data.size()))
            return;
        total += data.size();
        out.events.push_back(Event{kind, std::move(data)});
    }

    // Character data becomes one event once the markup after it is seen.
    void flush_text() {
        if (pending.empty())
            return;
        const std::string_view t = trim_xml_space(pending);
        if (!t.empty())
            push(EventKind::text, std::string(t));
        pending.clear();
    }

    // Whether the tag expat is reporting ends with "/>".
    bool current_tag_is_empty() const {
        int offset = 0;
        int size = 0;
        const char* buf = XML_GetInputContext(parser, &offset, &size);
        const int count = XML_GetCurrentByteCount(parser);
        if (buf == nullptr || count < 2 || offset + count > size)
            return false;
        return buf[offset + count - 2] == '/' && buf[offset + count - 1] == '>';
    }
};

State& state(void* data) {
    return *static_cast<State*>(data);
}

void on_start(void* data, const XML_Char* name, const XML_Char**) {
    State& s = state(data);
    s.flush_text();
    if (s.current_tag_is_empty()) {
        s.push(EventKind::empty, name);
        s.skip_next_end = true;
    } else {
        s.push(EventKind::start, name);
    }
}

void on_end(void* data, const XML_Char* name) {
    State& s = state(data);
    s.flush_text();
    if (s.skip_next_end) {
        s.skip_next_end = false;
        return;
    }
    s.push(EventKind::end, name);
}

void on_chars(void* data, const XML_Char* text, int len) {
    State& s = state(data);
    if (s.stopped)
        return;
    const auto n = static_cast<std::size_t>(len);
    if (s.in_cdata) {
        if (s.out.events.empty())
            return;
        std::string& cdata = s.out.events.back().data;
        if (!s.fits(cdata.size() + n, n))
            return;
        cdata.append(text, n);
        s.total += n;
        return;
    }
    // Checked again, trimmed, when it becomes an event.
    if (!s.fits(s.pending.size() + n, 0))
        return;
    s.pending.append(text, n);
    const XML_Index at = XML_GetCurrentByteIndex(s.parser);
    if (at >= 0)
        s.pending_end = static_cast<std::size_t>(at) +
                        static_cast<std::size_t>(XML_GetCurrentByteCount(s.parser));
}

void on_cdata_start(void* data) {
    State& s = state(data);
    s.flush_text();
    s.push(EventKind::cdata, {});
    s.in_cdata = true;
}

void on_cdata_end(void* data) {
    state(data).in_cdata = false;
}

void on_comment(void* data, const XML_Char* text) {
    State& s = state(data);
    s.flush_text();
    s.push(EventKind::comment, text);
}

void on_pi(void* data, const XML_Char* target, const XML_Char*) {
    State& s = state(data);
    s.flush_text();
    s.push(EventKind::processing_instruction, target);
}

void on_decl(void* data, const XML_Char*, const XML_Char*, int) {
    State& s = state(data);
    s.push(EventKind::declaration, {});
}

// A document type could declare entities that grow a few hundred bytes into gigabytes, or name
// files and URLs to read: none of our peers needs one, so reading ends at it.
void on_doctype(void* data, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
    State& s = state(data);
    s.flush_text();
    s.push(EventKind::doctype, name);
    s.stop("a DOCTYPE is not accepted");
}

// No external entity is ever fetched.
int refuse_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                    const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

Collected collect(std::string_view xml, const Limits& limits) {
    State s;
    s.limits = limits;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        &XML_ParserFree);
    if (!parser) {
        s.out.error = "cannot create an XML parser";
        return std::move(s.out);
    }
    s.parser = parser.get();
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_chars);
    XML_SetCdataSectionHandler(s.parser, on_cdata_start, on_cdata_end);
    XML_SetCommentHandler(s.parser, on_comment);
    XML_SetProcessingInstructionHandler(s.parser, on_pi);
    XML_SetXmlDeclHandler(s.parser, on_decl);
    XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
    XML_SetExternalEntityRefHandler(s.parser, refuse_external);
    XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);

    if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
        s.out.error = "document too large";
        return std::move(s.out);
    }
    const XML_Status st = XML_Parse(s.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (s.stopped) {
        s.out.error = std::move(s.stopped);
    } else if (st != XML_STATUS_OK) {
        // Text that markup had already closed counts as read, even if that markup is broken.
        if (s.pending_end < xml.size() && xml[s.pending_end] == '<')
            s.flush_text();
        s.out.error = fmt::format(
            "{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(s.parser)),
            XML_GetCurrentLineNumber(s.parser), XML_GetCurrentColumnNumber(s.parser) + 1);
    } else {
        s.flush_text();
        s.push(EventKind::end_of_document, {});
    }
    return std::move(s.out);
}

}  // namespace platform::xml
